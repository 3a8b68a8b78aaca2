components { id: "gui" component: "/gui/picture.gui" }
