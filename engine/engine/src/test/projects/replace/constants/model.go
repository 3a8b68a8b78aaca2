components { id: "model" component: "/constants/model.model" }
