# A red square: the prototype the refusal cases replace with one that names it.
components { id: "sprite" component: "/objects/red.sprite" }
