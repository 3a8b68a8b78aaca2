components { id: "proxy" component: "/levels/gui_user_red.collectionproxy" }
components { id: "script" component: "/objects/load_level.script" }
