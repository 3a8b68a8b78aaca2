components { id: "model" component: "/lights/lit.model" }
