components { id: "proxy" component: "/refuse/loop_level.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
