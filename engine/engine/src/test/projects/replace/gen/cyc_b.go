# A prototype loaded with the game (the driver's factory "cyc" makes it)
# whose factory makes actors: what replaces /gen/actor.goc with a factory of
# this one closes a cycle through it.
components { id: "factory" component: "/gen/cyc_fa.factory" }
