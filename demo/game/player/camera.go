components { id: "script" component: "/player/camera.script" }
components { id: "camera" component: "/player/camera.camera" }
