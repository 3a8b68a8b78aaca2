# The generator's driver (gen/driver.script) with the factory of the actors,
# the collection factory of the squads and the proxy of the level.
components { id: "script" component: "/gen/driver.script" }
components { id: "actors" component: "/gen/actor.factory" }
components { id: "squad" component: "/gen/squad.collectionfactory" }
components { id: "level" component: "/gen/level.collectionproxy" }
