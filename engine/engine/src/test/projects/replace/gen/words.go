# Text in a large font over a font file, renewed by the driver; and text of
# more distinct letters than a font's fixed cache has cells, when a step
# sets it.
components { id: "label" component: "/gen/words.label" }
components { id: "latin" component: "/gen/latin.label" }
