components { id: "map" component: "/main/linear.tilemap" }
