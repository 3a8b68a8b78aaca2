components { id: "script" component: "/lvl/trigger.script" }
