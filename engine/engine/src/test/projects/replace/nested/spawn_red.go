# A red square.
components { id: "sprite" component: "/objects/red.sprite" }
