components { id: "script" component: "/caller.script" }
components { id: "beep" component: "/beep.sound" }
components { id: "music" component: "/music.sound" }
