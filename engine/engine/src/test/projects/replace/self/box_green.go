# A green square whose script replaces this prototype (with box.go).
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/self/replace.script" }
