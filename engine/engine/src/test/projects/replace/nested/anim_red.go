# A red square that moves up and down (nested/anim.script).
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/nested/anim.script" }
