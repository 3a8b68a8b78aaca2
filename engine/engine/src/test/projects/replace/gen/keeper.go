# The level's keeper (gen/level.script), the tag naming this prototype, and
# a factory and a collection factory of kids that its script spawns into the
# level (also after it replaced its own level).
components { id: "script" component: "/gen/level.script" }
components { id: "tag" component: "/gen/tag_keeper.script" }
components { id: "f" component: "/gen/kid.factory" }
components { id: "cf" component: "/gen/kids.collectionfactory" }
