components { id: "label" component: "/programs/label.label" }
