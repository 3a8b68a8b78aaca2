components { id: "model" component: "/models/plain.model" }
components { id: "script" component: "/scene/driver.script" }
