components { id: "hud" component: "/main/hud.gui" }
