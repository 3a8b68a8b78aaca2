# A red square whose script replaces this prototype (nested/flip.lua).
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/nested/flip.script" }
