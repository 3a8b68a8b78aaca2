# An object of another prototype over the actors' script: a green square,
# and the tag naming this prototype.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/gen/actor.script" }
components { id: "tag" component: "/gen/tag_other.script" }
