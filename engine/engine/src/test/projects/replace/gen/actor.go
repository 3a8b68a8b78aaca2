# An actor: a red square, the generator's script and the tag naming this
# prototype.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/gen/actor.script" }
components { id: "tag" component: "/gen/tag_actor.script" }
