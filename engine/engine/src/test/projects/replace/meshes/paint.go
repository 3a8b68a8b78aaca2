components { id: "mesh" component: "/meshes/paint.mesh" }
