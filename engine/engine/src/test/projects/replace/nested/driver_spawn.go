# The driver with a factory of the objects the spawning case replaces.
components { id: "script" component: "/nested/driver.script" }
components { id: "factory" component: "/nested/spawn.factory" }
