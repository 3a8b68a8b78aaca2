components { id: "gui" component: "/gui/bank_text.gui" }
