components { id: "model" component: "/models/red.model" }
