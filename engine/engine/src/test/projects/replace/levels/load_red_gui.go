components { id: "proxy" component: "/levels/red_gui.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
