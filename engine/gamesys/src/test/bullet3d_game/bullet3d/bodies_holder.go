components {
  id: "script"
  component: "/bullet3d/bodies.script"
}
