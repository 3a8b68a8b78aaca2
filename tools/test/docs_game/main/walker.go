components { id: "script" component: "/main/walker.script" }
components { id: "name" component: "/main/walker.label" position { x: 0 y: 80 z: 0 } }
