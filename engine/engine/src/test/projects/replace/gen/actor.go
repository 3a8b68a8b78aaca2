# An actor: a red square and the generator's script.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/gen/actor.script" }
