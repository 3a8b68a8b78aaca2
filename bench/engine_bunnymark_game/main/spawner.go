components {
  id: "script"
  component: "/main/bunnymark.script"
}
components {
  id: "bunny"
  component: "/main/bunny.factory"
}
