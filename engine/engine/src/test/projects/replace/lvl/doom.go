components { id: "script" component: "/lvl/doom.script" }
