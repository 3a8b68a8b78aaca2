# The driver, with the textures some cases replace a texture set's with (and
# going back), loaded beside every case.
components { id: "script" component: "/main/driver.script" }
property_resources: "/art/green.png"
property_resources: "/art/red.png"
