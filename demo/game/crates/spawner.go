components { id: "script" component: "/crates/spawner.script" }
components { id: "factory" component: "/crates/crate.factory" }
