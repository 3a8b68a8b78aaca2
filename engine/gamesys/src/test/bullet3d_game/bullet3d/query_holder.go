components {
  id: "script"
  component: "/bullet3d/query.script"
}
