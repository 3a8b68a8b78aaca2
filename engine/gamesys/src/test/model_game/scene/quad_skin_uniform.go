components { id: "model" component: "/models/quad_skin_uniform.model" }
