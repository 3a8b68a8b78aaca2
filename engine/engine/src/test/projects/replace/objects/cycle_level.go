components { id: "proxy" component: "/objects/level.collectionproxy" }
components { id: "script" component: "/objects/cycle_level.script" }
