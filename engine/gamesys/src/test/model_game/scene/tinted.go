components { id: "model" component: "/models/tinted.model" }
