# A green square, moved by messages.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/levels/mover.script" }
