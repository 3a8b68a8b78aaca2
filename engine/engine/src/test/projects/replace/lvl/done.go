components { id: "script" component: "/lvl/done.script" }
