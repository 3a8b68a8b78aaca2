# A script that replaces the collection it lives in.
components { id: "script" component: "/self/replace.script" }
