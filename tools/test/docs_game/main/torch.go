components { id: "fire" component: "/main/torch.particlefx" }
components { id: "script" component: "/main/torch.script" }
