components { id: "script" component: "/lvl/driver.script" }
