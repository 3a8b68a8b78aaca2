components { id: "collectionfactory" component: "/objects/spawner.collectionfactory" }
components { id: "script" component: "/objects/spawn_collection.script" }
