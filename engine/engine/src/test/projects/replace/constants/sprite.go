components { id: "sprite" component: "/constants/sprite.sprite" }
