components {
  id: "body"
  component: "/physics/floor.collisionobject"
}
