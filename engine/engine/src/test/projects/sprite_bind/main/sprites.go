# The sprites left to right, each drawn after the one before (z rises).
components { id: "green" component: "/main/green.sprite" position { x: 25 y: 40 z: 0 } }
components { id: "bare" component: "/main/bare.sprite" position { x: 75 y: 40 z: 0.1 } }
components { id: "both" component: "/main/both.sprite" position { x: 125 y: 40 z: 0.2 } }
components { id: "first" component: "/main/first.sprite" position { x: 175 y: 40 z: 0.3 } }
