# The driver with the factory of the objects it deletes.
components { id: "script" component: "/nested/driver.script" }
components { id: "factory" component: "/nested/red.factory" }
