components { id: "gui" component: "/levels/nest.gui" }
