components { id: "model" component: "/models/quad_tint_double.model" }
