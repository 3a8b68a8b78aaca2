components { id: "script" component: "/lvl/watched.script" }
