components { id: "model" component: "/models/up.model" }
