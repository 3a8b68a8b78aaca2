# An object that draws nothing, with the nested cases' script
# (nested/flip.lua): walked first, it replaces the prototype of the object
# walked after it.
components { id: "script" component: "/nested/flip.script" }
