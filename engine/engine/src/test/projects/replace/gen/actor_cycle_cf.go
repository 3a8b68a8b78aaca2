# What replaces /gen/actor.goc and is refused: its collection factory's
# collection holds an object of /gen/cyc_b.go, whose factory makes
# /gen/actor.go.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/gen/actor.script" }
components { id: "squad" component: "/gen/cyc.collectionfactory" }
