# A red square of two sprites whose script replaces this prototype from
# init (nested/init_green.script).
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/nested/init_green.script" }
components { id: "more" component: "/objects/red.sprite" }
