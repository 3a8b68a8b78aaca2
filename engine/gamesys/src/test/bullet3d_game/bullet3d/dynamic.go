components {
  id: "body"
  component: "/bullet3d/dynamic.collisionobject"
}
