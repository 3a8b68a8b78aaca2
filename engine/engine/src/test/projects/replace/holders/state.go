# The driver and the red particles it plays.
components { id: "script" component: "/holders/state.script" }
components { id: "fx" component: "/particles/red.particlefx" }
