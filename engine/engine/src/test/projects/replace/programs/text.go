components { id: "gui" component: "/programs/text.gui" }
