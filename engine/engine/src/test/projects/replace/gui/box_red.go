components { id: "gui" component: "/gui/box_red.gui" }
