components { id: "collectionfactory" component: "/refuse/level.collectionfactory" }
