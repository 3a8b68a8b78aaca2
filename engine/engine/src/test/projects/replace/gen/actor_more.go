# An actor of more components: the script between two sprites, a label, the
# GUI scene and particles, and the tag naming this prototype.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/gen/actor.script" }
components { id: "paint" component: "/sprite/paint.sprite" }
components { id: "label" component: "/fonts/paint.label" }
components { id: "hud" component: "/gen/hud.gui" }
components { id: "fx" component: "/particles/red.particlefx" }
components { id: "tag" component: "/gen/tag_more.script" }
