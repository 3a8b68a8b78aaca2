components { id: "proxy" component: "/lvl/inner_red.collectionproxy" }
components { id: "script" component: "/lvl/loader.script" }
