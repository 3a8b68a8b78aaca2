components { id: "script" component: "/refuse/loop_replace_a.script" }
