# Nothing but a place: spawned instances hang under it, so that deleting
# it (recursively) deletes them.
