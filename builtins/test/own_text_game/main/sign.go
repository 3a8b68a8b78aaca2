components { id: "label" component: "/main/sign.label" }
components { id: "script" component: "/main/ready.script" }
