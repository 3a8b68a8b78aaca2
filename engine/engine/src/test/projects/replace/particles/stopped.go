components { id: "fx" component: "/particles/red.particlefx" }
components { id: "stop" component: "/particles/stop.script" }
