components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/nested/focus_green.script" }
