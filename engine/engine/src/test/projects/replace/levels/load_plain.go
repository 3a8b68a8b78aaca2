components { id: "proxy" component: "/levels/plain.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
