components { id: "mesh" component: "/meshes/red.mesh" }
