components {
  id: "body"
  component: "/physics/walker.collisionobject"
}
components {
  id: "script"
  component: "/physics/walker.script"
}
