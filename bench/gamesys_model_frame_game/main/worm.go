components { id: "model" component: "/main/worm.model" }
