# The nested cases' driver with the level of walks/level.collection, which
# it unloads and loads again.
components { id: "script" component: "/nested/driver.script" }
components { id: "proxy" component: "/walks/level.collectionproxy" }
