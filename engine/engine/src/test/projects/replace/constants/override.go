components { id: "sprite" component: "/constants/sprite.sprite" }
components { id: "script" component: "/constants/override.script" }
