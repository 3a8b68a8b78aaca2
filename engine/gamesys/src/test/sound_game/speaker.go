# Sound components without a script: a script of another collection plays them.
components { id: "beep" component: "/beep.sound" }
components { id: "music" component: "/music.sound" }
