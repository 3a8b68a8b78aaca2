components { id: "body" component: "/main/body.collisionobject" }
components { id: "sprite" component: "/art/box.sprite" }
