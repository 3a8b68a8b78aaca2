components { id: "map" component: "/main/wide.tilemap" }
