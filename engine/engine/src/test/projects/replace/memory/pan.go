# A camera that moves a little every frame.
components { id: "camera" component: "/misc/near.camera" }
components { id: "script" component: "/memory/pan.script" }
