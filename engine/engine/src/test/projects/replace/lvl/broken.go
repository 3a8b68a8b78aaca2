components { id: "script" component: "/lvl/broken.script" }
