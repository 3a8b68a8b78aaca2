# The proxy of the level, and of another file of the level's name.
components { id: "proxy" component: "/focus/level.collectionproxy" }
components { id: "other" component: "/focus/other.collectionproxy" }
components { id: "script" component: "/focus/loader.script" }
