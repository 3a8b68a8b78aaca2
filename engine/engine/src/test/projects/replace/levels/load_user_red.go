components { id: "proxy" component: "/levels/user_red.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
