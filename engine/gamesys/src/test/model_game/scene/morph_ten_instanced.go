components { id: "model" component: "/models/morph_ten_instanced.model" }
