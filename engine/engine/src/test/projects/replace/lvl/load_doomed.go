components { id: "proxy" component: "/lvl/doomed.collectionproxy" }
components { id: "script" component: "/lvl/loader.script" }
