components { id: "hud" component: "/hud/hud.gui" }
components { id: "score" component: "/hud/score.label" }
components { id: "script" component: "/hud/score.script" }
