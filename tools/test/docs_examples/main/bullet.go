# What the factory example spawns (and the squad and the level hold).
components { id: "hero" component: "/main/hero.sprite" }
