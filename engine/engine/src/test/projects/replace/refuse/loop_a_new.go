# Holds a factory of /refuse/loop_t.go.
components { id: "factory" component: "/refuse/loop_t.factory" }
