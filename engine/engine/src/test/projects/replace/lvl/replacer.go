components { id: "script" component: "/lvl/replacer.script" }
components { id: "spawner" component: "/lvl/trigger.collectionfactory" }
