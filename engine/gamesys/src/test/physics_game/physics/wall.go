components {
  id: "body"
  component: "/physics/wall.collisionobject"
}
