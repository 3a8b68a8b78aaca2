# A red square whose script replaces this prototype twice (nested/step.script).
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/nested/step.script" }
