components {
  id: "body"
  component: "/bullet3d/static.collisionobject"
}
