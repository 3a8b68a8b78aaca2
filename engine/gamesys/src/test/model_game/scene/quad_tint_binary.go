components { id: "model" component: "/models/quad_tint_binary.model" }
