components { id: "factory" component: "/refuse/green.factory" }
components { id: "script" component: "/refuse/spawn.script" }
