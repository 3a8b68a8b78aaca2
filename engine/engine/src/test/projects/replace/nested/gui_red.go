# A red GUI box whose script replaces this prototype.
components { id: "gui" component: "/nested/red.gui" }
