components { id: "model" component: "/models/quad_localpos.model" }
