components { id: "script" component: "/self/forward.script" }
