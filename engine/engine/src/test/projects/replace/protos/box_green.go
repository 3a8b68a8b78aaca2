# The same object in green, with more components in another order: a
# record made from box.go has fewer user-data words than this lists.
components { id: "script" component: "/protos/keep.script" }
components { id: "more" component: "/objects/green.sprite" }
components { id: "sprite" component: "/objects/green.sprite" }
