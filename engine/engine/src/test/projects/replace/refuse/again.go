# A green square whose init replaces /refuse/box.goc with this prototype
# again: every replacement asks for one more.
components { id: "sprite" component: "/objects/green.sprite" }
components { id: "script" component: "/refuse/again.script" }
