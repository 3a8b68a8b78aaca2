# A green square whose factory spawns /refuse/holder.go, whose factory
# spawns /refuse/box.go: replacing that prototype with this one makes it
# reach itself through the loaded holder.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "factory" component: "/refuse/holder.factory" }
