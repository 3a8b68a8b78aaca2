components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/physics/probe.script" }
