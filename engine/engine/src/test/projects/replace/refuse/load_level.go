components { id: "proxy" component: "/refuse/level.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
