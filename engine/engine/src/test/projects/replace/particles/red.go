components { id: "fx" component: "/particles/red.particlefx" }
components { id: "play" component: "/particles/play.script" }
