components { id: "sprite" component: "/art/box.sprite" }
