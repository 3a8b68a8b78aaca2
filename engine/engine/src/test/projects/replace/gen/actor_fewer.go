# An actor of fewer components: the script alone.
components { id: "script" component: "/gen/actor.script" }
