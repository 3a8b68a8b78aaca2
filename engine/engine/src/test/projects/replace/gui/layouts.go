components { id: "gui" component: "/gui/layouts.gui" }
