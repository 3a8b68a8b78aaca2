# A green square without a script.
components { id: "sprite" component: "/objects/green.sprite" }
