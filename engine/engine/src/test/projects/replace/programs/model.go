components { id: "model" component: "/programs/square.model" }
