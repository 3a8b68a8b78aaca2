components { id: "script" component: "/level/torch.script" }
components { id: "flame" component: "/level/torch.particlefx" }
