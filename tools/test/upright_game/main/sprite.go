components { id: "sprite" component: "/main/whole.sprite" }
