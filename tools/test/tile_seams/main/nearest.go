components { id: "map" component: "/main/nearest.tilemap" }
