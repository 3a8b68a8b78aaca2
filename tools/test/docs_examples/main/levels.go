# The collection proxy example with its script, in the squad that the
# collection factory example spawns.
components { id: "level" component: "/main/level.collectionproxy" }
components { id: "loader" component: "/main/loader.script" }
