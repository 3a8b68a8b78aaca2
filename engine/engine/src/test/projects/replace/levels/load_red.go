components { id: "proxy" component: "/levels/red.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
