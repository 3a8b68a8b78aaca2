components { id: "label" component: "/main/sign.label" }
