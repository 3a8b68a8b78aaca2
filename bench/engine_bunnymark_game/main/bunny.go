components {
  id: "sprite"
  component: "/main/bunny.sprite"
}
