components {
  id: "body"
  component: "/physics/weight.collisionobject"
}
