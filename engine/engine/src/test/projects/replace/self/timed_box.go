# A red square whose script replaces this prototype (with timed_box_green.go)
# from a timer's callback.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/self/timed_replace.script" }
