components { id: "tiles" component: "/programs/tiles.tilemap" }
