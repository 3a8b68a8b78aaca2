components { id: "script" component: "/levels/nest_final.script" }
