components { id: "model" component: "/models/quad_skin.model" }
