# Its init raises: the collection it is in fails to initialize.
components { id: "script" component: "/protos/raise.script" }
