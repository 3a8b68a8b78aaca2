components { id: "gui" component: "/gui/fx_red.gui" }
