components { id: "sprite" component: "/sprite/paint.sprite" }
