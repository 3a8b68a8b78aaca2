components { id: "factory" component: "/objects/spawner.factory" }
components { id: "script" component: "/objects/spawn_go.script" }
