components {
  id: "script"
  component: "/bullet3d/joints.script"
}
