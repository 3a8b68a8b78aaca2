components { id: "gui" component: "/holders/target.gui" }
