components { id: "floor" component: "/main/floor.collisionobject" }
