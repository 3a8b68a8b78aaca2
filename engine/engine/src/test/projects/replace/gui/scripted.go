components { id: "gui" component: "/gui/scripted.gui" }
