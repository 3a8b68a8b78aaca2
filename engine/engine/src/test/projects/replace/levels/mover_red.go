# A red square, moved by messages.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/levels/mover.script" }
