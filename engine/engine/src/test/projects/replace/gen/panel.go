# The generator's GUI scene on an object of its own.
components { id: "hud" component: "/gen/hud.gui" }
