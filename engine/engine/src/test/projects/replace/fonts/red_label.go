components { id: "label" component: "/fonts/red.label" }
