# A red square of three sprites and no script.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "more" component: "/objects/red.sprite" }
components { id: "most" component: "/objects/red.sprite" }
