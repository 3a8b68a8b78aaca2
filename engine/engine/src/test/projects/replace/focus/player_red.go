components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/focus/player_red.script" }
