components { id: "script" component: "/focus/driver.script" }
