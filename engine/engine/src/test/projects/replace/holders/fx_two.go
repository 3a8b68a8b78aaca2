components { id: "gui" component: "/holders/fx_two.gui" }
