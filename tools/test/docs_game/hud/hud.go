components { id: "hud" component: "/hud/hud.gui" }
