components { id: "fx" component: "/programs/particle.particlefx" }
components { id: "play" component: "/programs/play.script" }
