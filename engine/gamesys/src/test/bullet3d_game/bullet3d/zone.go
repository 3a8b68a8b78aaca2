components {
  id: "body"
  component: "/bullet3d/zone.collisionobject"
}
