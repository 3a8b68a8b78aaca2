components { id: "proxy" component: "/lvl/watched.collectionproxy" }
components { id: "script" component: "/lvl/loader.script" }
