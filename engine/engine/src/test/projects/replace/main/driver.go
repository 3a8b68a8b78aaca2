# The driver, with the resources some cases replace others with, loaded
# beside every case.
components { id: "script" component: "/main/driver.script" }
property_resources: "/art/green.png"
