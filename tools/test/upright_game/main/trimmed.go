components { id: "sprite" component: "/main/trimmed.sprite" }
