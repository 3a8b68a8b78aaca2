# The driver: a GUI scene whose particle node's state function replaces.
components { id: "script" component: "/holders/state_forward.script" }
components { id: "gui" component: "/holders/state.gui" }
