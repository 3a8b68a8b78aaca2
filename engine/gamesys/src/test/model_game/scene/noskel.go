components { id: "model" component: "/models/noskel.model" }
