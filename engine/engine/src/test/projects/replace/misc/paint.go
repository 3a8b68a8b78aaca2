components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/misc/paint.script" }
