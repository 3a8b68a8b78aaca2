components { id: "proxy" component: "/lvl/mid.collectionproxy" }
components { id: "script" component: "/lvl/loader.script" }
