# The level's keeper with a sprite.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/gen/level.script" }
