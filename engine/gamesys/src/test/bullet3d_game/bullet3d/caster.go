components {
  id: "script"
  component: "/bullet3d/caster.script"
}
