# An object that draws nothing, with a scene whose script replaces the
# prototype of the object walked after it (nested/flip.lua).
components { id: "gui" component: "/walks/flip.gui" }
