components {
  id: "script"
  component: "/logic/mover.script"
}
components {
  id: "sprite"
  component: "/crates/crate.sprite"
}
