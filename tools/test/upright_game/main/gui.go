components { id: "gui" component: "/main/upright.gui" }
