# A red square whose script replaces this prototype (with box_green.go).
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/self/replace.script" }
