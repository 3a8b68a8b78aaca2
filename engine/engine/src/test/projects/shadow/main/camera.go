components { id: "camera" component: "/main/camera.camera" }
components { id: "script" component: "/main/camera.script" }
