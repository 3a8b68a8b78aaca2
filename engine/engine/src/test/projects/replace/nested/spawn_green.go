# A green square whose init spawns one more object of the prototype it is
# made from (replace.path, which this replaces) with the driver's factory.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/nested/spawn.script" }
