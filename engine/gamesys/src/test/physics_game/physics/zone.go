components {
  id: "body"
  component: "/physics/zone.collisionobject"
}
