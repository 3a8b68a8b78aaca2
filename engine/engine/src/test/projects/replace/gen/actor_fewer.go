# An actor of fewer components: the script alone, and the tag naming this
# prototype.
components { id: "script" component: "/gen/actor.script" }
components { id: "tag" component: "/gen/tag_fewer.script" }
