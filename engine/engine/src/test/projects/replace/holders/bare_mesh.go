components { id: "mesh" component: "/holders/bare.mesh" }
