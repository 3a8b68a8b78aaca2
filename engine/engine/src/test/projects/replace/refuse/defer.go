# A red square whose script, once the object is rebuilt, sets this
# prototype to /refuse/defer_self.go.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/refuse/defer.script" }
components { id: "factory" component: "/refuse/green.factory" }
