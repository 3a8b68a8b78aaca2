components { id: "label" component: "/fonts/paint.label" }
