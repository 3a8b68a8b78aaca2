components { id: "label" component: "/main/plain.label" }
