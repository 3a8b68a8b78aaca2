# A green square whose factory spawns /refuse/box.go: replacing that
# prototype with this one makes it name itself.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "factory" component: "/refuse/box.factory" }
