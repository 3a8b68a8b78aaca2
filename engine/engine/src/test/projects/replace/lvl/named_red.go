components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/levels/user_red.script" }
