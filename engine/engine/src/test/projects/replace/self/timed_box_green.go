# A green square whose script replaces this prototype (with timed_box.go)
# from a timer's callback.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/self/timed_replace.script" }
