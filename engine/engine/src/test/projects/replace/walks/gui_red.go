# A red square with the scene of walks/gui_first.go.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "gui" component: "/walks/flip.gui" }
