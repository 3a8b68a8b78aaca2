# A red square whose script replaces this prototype again from its final,
# which the driver's own replacement runs (nested/final_green.script).
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/nested/final_green.script" }
