components { id: "loop" component: "/misc/tone.sound" }
components { id: "probe" component: "/misc/probe.sound" }
components { id: "reference" component: "/misc/reference.sound" }
components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/misc/listen.script" }
