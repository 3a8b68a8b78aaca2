components { id: "mesh" component: "/holders/target.mesh" }
