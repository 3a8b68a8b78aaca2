components { id: "label" component: "/main/layered.label" }
