components { id: "gui" component: "/levels/gui_user.gui" }
