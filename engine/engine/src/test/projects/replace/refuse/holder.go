# Draws nothing: its factory spawns /refuse/box.go.
components { id: "factory" component: "/refuse/box.factory" }
