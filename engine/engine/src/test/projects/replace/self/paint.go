components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/self/paint_red.script" }
