components { id: "gui" component: "/gui/builtin_text.gui" }
