components { id: "proxy" component: "/self/level.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
