components {
  id: "body"
  component: "/physics/probe.collisionobject"
}
components {
  id: "script"
  component: "/physics/probe.script"
}
