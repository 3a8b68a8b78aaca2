components { id: "gui" component: "/gui/paint_box.gui" }
