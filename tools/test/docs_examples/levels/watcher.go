components { id: "script" component: "/levels/watcher.script" }
