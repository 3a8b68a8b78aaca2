components { id: "model" component: "/models/anim.model" }
