components { id: "map" component: "/main/bands.tilemap" }
