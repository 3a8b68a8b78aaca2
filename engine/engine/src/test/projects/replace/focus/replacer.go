components { id: "script" component: "/focus/replacer.script" }
