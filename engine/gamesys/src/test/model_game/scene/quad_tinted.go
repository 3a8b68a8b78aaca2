components { id: "model" component: "/models/quad_tinted.model" }
