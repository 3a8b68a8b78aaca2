components { id: "model" component: "/models/morph.model" }
