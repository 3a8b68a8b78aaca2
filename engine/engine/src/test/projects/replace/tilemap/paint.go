components { id: "tiles" component: "/tilemap/paint.tilemap" }
