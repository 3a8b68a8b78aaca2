components { id: "factory" component: "/objects/spawner.factory" }
components { id: "script" component: "/objects/respawn_go.script" }
