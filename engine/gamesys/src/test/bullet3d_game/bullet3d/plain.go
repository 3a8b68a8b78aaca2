components {
  id: "script"
  component: "/bullet3d/plain.script"
}
