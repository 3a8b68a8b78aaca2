components { id: "script" component: "/memory/prototype.script" }
