# "MM" in the font over /fonts/bank.glyph_bank, as a label (where the
# instance is placed) and as GUI text (in the lower half of the window).
components { id: "label" component: "/fonts/bank.label" }
components { id: "gui" component: "/banks/text.gui" }
