components {
  id: "script"
  component: "/main/counter.script"
}
