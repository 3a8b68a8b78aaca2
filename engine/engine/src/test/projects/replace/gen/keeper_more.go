# The level's keeper with a sprite (and the same factories).
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/gen/level.script" }
components { id: "tag" component: "/gen/tag_keeper_more.script" }
components { id: "f" component: "/gen/kid.factory" }
components { id: "cf" component: "/gen/kids.collectionfactory" }
