components { id: "model" component: "/models/quad_tint_local.model" }
