components { id: "tiles" component: "/level/level.tilemap" }
components { id: "ground" component: "/level/level.collisionobject" }
