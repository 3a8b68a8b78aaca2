components { id: "light" component: "/lights/red.light" }
