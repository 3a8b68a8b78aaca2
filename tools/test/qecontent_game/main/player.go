components {
  id: "script"
  component: "/main/player.script"
}
components {
  id: "factory"
  component: "/main/bullets.factory"
}
