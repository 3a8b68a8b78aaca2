components { id: "script" component: "/main/driver.script" }
