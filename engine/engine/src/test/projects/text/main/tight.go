components { id: "label" component: "/main/tight.label" }
components { id: "script" component: "/main/tight.script" }
