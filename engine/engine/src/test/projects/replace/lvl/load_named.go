components { id: "proxy" component: "/lvl/named_red.collectionproxy" }
components { id: "script" component: "/lvl/loader.script" }
