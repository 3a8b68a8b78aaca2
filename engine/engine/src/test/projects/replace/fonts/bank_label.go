components { id: "label" component: "/fonts/bank.label" }
