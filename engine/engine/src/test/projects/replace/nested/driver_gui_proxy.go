# The driver with the GUI level it unloads and loads again.
components { id: "script" component: "/nested/driver.script" }
components { id: "proxy" component: "/nested/gui_level.collectionproxy" }
