components { id: "collectionfactory" component: "/objects/spawner.collectionfactory" }
components { id: "script" component: "/objects/respawn_collection.script" }
