components { id: "script" component: "/constants/driver.script" }
