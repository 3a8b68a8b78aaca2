components { id: "sprite" component: "/constants/hidden.sprite" }
