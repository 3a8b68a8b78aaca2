components {
  id: "body"
  component: "/bullet3d/multi.collisionobject"
}
