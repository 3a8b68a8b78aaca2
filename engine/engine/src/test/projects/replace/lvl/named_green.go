components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/lvl/named_green.script" }
