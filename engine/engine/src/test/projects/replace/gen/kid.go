# A kid a level's keeper spawns (gen/kid.script): its init and final counted.
components { id: "sprite" component: "/objects/signal.sprite" }
components { id: "script" component: "/gen/kid.script" }
