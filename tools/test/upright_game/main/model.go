components { id: "model" component: "/main/square.model" }
