components { id: "mesh" component: "/meshes/texture.mesh" }
