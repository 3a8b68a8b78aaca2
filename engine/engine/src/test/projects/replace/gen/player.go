# The level's player (gen/player.script).
components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/gen/player.script" }
