components { id: "gui" component: "/self/red.gui" }
