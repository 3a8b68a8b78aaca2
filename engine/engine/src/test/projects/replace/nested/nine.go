# Nine green squares: more sprites than the failing case lets a collection have.
components { id: "s1" component: "/objects/green.sprite" }
components { id: "s2" component: "/objects/green.sprite" }
components { id: "s3" component: "/objects/green.sprite" }
components { id: "s4" component: "/objects/green.sprite" }
components { id: "s5" component: "/objects/green.sprite" }
components { id: "s6" component: "/objects/green.sprite" }
components { id: "s7" component: "/objects/green.sprite" }
components { id: "s8" component: "/objects/green.sprite" }
components { id: "s9" component: "/objects/green.sprite" }
