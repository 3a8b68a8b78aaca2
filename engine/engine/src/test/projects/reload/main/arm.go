components { id: "model" component: "/models/arm.model" }
