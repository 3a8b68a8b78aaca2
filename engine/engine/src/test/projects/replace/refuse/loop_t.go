# A red square: the prototype the game-code loop case replaces.
components { id: "sprite" component: "/objects/red.sprite" }
