# A green square of more components than red.go, a second script of the
# same file after the first; its scripts replace this prototype
# (nested/flip.lua).
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/nested/flip.script" }
components { id: "more" component: "/nested/flip.script" }
components { id: "most" component: "/objects/green.sprite" }
