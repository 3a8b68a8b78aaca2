# A collection factory's spawn (gen/squad.script).
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/gen/squad.script" }
