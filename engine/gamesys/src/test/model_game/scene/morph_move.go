components { id: "model" component: "/models/morph_move.model" }
