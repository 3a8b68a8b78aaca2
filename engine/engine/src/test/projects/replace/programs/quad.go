components { id: "mesh" component: "/programs/quad.mesh" }
