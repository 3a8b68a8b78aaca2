components { id: "script" component: "/render/image.script" }
