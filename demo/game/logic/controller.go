components {
  id: "script"
  component: "/logic/controller.script"
}
