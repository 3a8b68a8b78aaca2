components { id: "camera" component: "/misc/near.camera" }
