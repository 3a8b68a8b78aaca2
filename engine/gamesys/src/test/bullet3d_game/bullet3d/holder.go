components {
  id: "script"
  component: "/bullet3d/main.script"
}
