components {
  id: "script"
  component: "/logic/mover.script"
}
