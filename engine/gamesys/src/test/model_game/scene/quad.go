components { id: "model" component: "/models/quad.model" }
