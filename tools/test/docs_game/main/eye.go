components { id: "camera" component: "/main/eye.camera" }
