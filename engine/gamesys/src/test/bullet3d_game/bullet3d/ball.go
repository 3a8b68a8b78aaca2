components {
  id: "body"
  component: "/bullet3d/ball.collisionobject"
}
