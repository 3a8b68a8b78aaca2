components { id: "sprite" component: "/main/slice9.sprite" }
