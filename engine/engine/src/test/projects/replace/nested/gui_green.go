# A green GUI box, a second one of the same scene and a green square after
# it; the GUI scripts replace this prototype.
components { id: "gui" component: "/nested/green.gui" }
components { id: "more" component: "/nested/green.gui" }
components { id: "sprite" component: "/objects/green.sprite" }
