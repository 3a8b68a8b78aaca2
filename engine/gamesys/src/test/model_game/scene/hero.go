components { id: "model" component: "/models/bones.model" position { x: 2 } }
components { id: "script" component: "/scene/driver.script" }
