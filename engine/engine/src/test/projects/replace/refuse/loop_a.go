# Holds nothing until the new level's init replaces it.
