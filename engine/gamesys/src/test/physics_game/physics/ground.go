components {
  id: "body"
  component: "/physics/ground.collisionobject"
}
