components { id: "script" component: "/levels/nest_init.script" }
