components { id: "model" component: "/models/quad_instanced.model" }
