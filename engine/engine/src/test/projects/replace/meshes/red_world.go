components { id: "mesh" component: "/meshes/red_world.mesh" }
