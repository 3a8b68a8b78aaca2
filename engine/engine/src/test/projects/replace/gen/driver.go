# The generator's driver (gen/driver.script) with the factory of the actors,
# the collection factory of the squads, the proxy of the level, a factory
# of /gen/cyc_b.go (loaded with the game, so that a replacement can close a
# cycle through it) and an effect of five looping emitters that steps play,
# stop and replace.
components { id: "script" component: "/gen/driver.script" }
components { id: "actors" component: "/gen/actor.factory" }
components { id: "squad" component: "/gen/squad.collectionfactory" }
components { id: "level" component: "/gen/level.collectionproxy" }
components { id: "cyc" component: "/gen/cyc.factory" }
components { id: "storm" component: "/gen/storm.particlefx" }
