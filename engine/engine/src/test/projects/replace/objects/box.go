# A red square: the prototype the cases replace (with box_green.go), and
# the one the red factories spawn.
components { id: "sprite" component: "/objects/red.sprite" }
