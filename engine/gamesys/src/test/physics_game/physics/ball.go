components {
  id: "body"
  component: "/physics/ball.collisionobject"
}
components {
  id: "script"
  component: "/physics/ball.script"
}
