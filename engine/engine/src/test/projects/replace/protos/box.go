# A red square with a script: the prototype that the failing main
# collection's first init replaces with box_green.go.
components { id: "sprite" component: "/objects/red.sprite" }
components { id: "script" component: "/protos/keep.script" }
