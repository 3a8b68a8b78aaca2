components { id: "model" component: "/models/texture.model" }
