components { id: "sprite" component: "/programs/sprite.sprite" }
