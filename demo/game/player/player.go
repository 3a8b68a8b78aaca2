components { id: "script" component: "/player/player.script" }
components { id: "sprite" component: "/player/player.sprite" }
components { id: "collisionobject" component: "/player/player.collisionobject" }
