components { id: "tiles" component: "/constants/tiles.tilemap" }
