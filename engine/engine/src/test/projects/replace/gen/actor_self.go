# An actor whose factory makes actors (/gen/actor.go): in place of
# /gen/actor.goc it names itself.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/gen/actor.script" }
components { id: "factory" component: "/gen/self.factory" }
