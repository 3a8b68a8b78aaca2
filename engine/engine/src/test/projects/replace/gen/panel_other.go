# The same GUI scene on an object of another prototype, with a sprite.
components { id: "hud" component: "/gen/hud.gui" }
components { id: "sprite" component: "/objects/green.sprite" }
