components { id: "fx" component: "/particles/red.particlefx" }
components { id: "toggle" component: "/particles/toggle.script" }
