components { id: "gui" component: "/gui/text.gui" }
