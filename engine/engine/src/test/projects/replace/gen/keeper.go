# The level's keeper (gen/level.script).
components { id: "script" component: "/gen/level.script" }
