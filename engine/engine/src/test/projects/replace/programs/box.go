components { id: "gui" component: "/programs/box.gui" }
