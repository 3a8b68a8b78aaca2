# A green square with the scene of walks/gui_first.go.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "gui" component: "/walks/flip.gui" }
