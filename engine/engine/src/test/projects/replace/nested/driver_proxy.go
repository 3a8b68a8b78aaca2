# The driver with the level it unloads and loads again.
components { id: "script" component: "/nested/driver.script" }
components { id: "proxy" component: "/nested/level.collectionproxy" }
