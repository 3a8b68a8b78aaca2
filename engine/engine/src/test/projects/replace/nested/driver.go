# The nested cases' driver (nested/driver.script).
components { id: "script" component: "/nested/driver.script" }
