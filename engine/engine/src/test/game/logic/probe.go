components {
  id: "script"
  component: "/logic/probe.script"
}
