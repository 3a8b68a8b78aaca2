components { id: "gui" component: "/gui/node_paint_box.gui" }
