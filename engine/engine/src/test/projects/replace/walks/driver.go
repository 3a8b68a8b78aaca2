# The walks cases' driver (walks/driver.script).
components { id: "script" component: "/walks/driver.script" }
