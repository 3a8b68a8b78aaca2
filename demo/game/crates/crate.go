components { id: "script" component: "/crates/crate.script" }
components { id: "sprite" component: "/crates/crate.sprite" }
components { id: "collisionobject" component: "/crates/crate.collisionobject" }
components { id: "sparks" component: "/crates/sparks.particlefx" }
components { id: "bump" component: "/crates/bump.sound" }
