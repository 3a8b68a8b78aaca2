"""The project file (game.project, INI settings): checked and written as game.projectc, its values that name
a source path rewritten to the compiled path."""
import re

from .common import ContentError


def compile_project(source, rewrite):
    out = []
    seen = {}
    section = ""
    for number, line in enumerate(source.read_text().replace("\r", "").split("\n"), 1):
        where = "%s:%d" % (source.shown_path, number)
        stripped = line.strip()
        if not stripped or stripped[0] in "#;":
            out.append(stripped)
            continue
        if stripped.startswith("["):
            match = re.fullmatch(r"\[(\w+)\]", stripped)
            if not match:
                raise ContentError(where, "a section line is '[name]' with letters, digits and '_'")
            section = match.group(1)
            out.append(stripped)
            continue
        match = re.fullmatch(r"(\w+)[ \t]*=[ \t]*(.*)", stripped)
        if not match:
            raise ContentError(where, "expected 'key = value', a '[section]' or a comment")
        key, value = match.group(1), match.group(2)
        full = section + "." + key
        if full in seen:
            raise ContentError(where, "'%s' is set twice (first on line %d)" % (full, seen[full]))
        seen[full] = number
        out.append("%s = %s" % (key, rewrite(value)))
    return ("\n".join(out).rstrip("\n") + "\n").encode("utf-8")
