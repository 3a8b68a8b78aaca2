# Its init replaces the box's prototype with the green one.
components { id: "script" component: "/protos/flip.script" }
