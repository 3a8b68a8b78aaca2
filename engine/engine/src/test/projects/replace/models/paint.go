components { id: "model" component: "/models/paint.model" }
