components { id: "dynamic" component: "/fonts/dynamic.label" }
components { id: "bank" component: "/fonts/bank.label" position { y: -30 } }
components { id: "hud" component: "/main/hud.gui" }
