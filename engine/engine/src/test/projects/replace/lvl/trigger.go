# An object of no components: what lvl/trigger_armed.go is written over.
