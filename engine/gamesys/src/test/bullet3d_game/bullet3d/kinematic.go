components {
  id: "body"
  component: "/bullet3d/kinematic.collisionobject"
}
