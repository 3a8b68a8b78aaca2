components { id: "model" component: "/models/morph_instanced.model" }
