# A green square whose factory spawns /refuse/loop_a.go, then a script not
# loaded before, whose top-level code replaces the level.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "factory" component: "/refuse/loop_a.factory" }
components { id: "script" component: "/refuse/loop_replace_level.script" }
