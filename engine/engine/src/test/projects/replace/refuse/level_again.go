components { id: "script" component: "/refuse/level_again.script" }
