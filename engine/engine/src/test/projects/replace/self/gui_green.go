components { id: "gui" component: "/self/green.gui" }
