components { id: "fx" component: "/particles/paint.particlefx" }
components { id: "play" component: "/particles/play.script" }
