components { id: "mesh" component: "/main/square.mesh" }
