components { id: "tiles" component: "/tilemap/red.tilemap" }
