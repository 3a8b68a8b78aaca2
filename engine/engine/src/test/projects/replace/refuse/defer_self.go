# A red square whose factory names /refuse/defer.go: what that prototype's
# rebuilt object sets it to.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "factory" component: "/refuse/defer_self.factory" }
