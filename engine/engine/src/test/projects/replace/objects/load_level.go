components { id: "proxy" component: "/objects/level.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
