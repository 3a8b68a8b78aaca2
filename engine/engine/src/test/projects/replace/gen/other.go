# An object of another prototype over the actors' script: a green square.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/gen/actor.script" }
