components {
  id: "script"
  component: "/main/emitter.script"
}
components {
  id: "fx"
  component: "/main/particles.particlefx"
}
