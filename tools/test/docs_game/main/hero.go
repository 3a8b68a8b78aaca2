components { id: "sprite" component: "/main/hero.sprite" }
