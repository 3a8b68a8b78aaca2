# A green square.
components { id: "sprite" component: "/objects/green.sprite" }
