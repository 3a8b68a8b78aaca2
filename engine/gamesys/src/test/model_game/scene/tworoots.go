components { id: "model" component: "/models/tworoots.model" }
