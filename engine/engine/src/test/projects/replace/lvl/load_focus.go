components { id: "proxy" component: "/lvl/focus_red.collectionproxy" }
components { id: "script" component: "/lvl/loader.script" }
