components { id: "model" component: "/models/quad_skin_tint.model" }
