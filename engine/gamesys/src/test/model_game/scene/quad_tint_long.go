components { id: "model" component: "/models/quad_tint_long.model" }
