components { id: "model" component: "/holders/target.model" }
