components { id: "wall" component: "/physics/wall.collisionobject" }
