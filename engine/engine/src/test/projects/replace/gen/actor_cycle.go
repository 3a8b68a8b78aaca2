# What replaces /gen/actor.goc and is refused: its factory makes
# /gen/cyc_b.go, loaded already, whose factory makes /gen/actor.go.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/gen/actor.script" }
components { id: "factory" component: "/gen/cyc.factory" }
