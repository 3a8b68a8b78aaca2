components { id: "sprite" component: "/sprite/red.sprite" }
