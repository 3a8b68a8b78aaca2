"""The sources of a build: the files of the game's folders (and the built-ins) under their resource paths,
and the resources written inside another file."""
import os
import tempfile

from .common import MAX_PATH_LENGTH, SKIPPED_NAMES, ContentError

UTF8_BOM = b"\xef\xbb\xbf"


class Source:
    def __init__(self, disk_path, shown_path, resource_path):
        self.disk_path = disk_path          # where the file is
        self.shown_path = shown_path        # how errors name it
        self.resource_path = resource_path  # "/main/player.script"
        base = os.path.basename(resource_path)
        self.ext = base.rsplit(".", 1)[1] if "." in base else ""

    def read_bytes(self):
        try:
            with open(self.disk_path, "rb") as fh:
                return fh.read()
        except OSError as error:
            raise ContentError(self.shown_path, "cannot read (%s)" % error.strerror)

    def read_text(self):
        data = self.read_bytes()
        # Windows editors may start UTF-8 text with a byte-order mark: it is
        # not part of the text (an error's byte position still counts it).
        skipped = len(UTF8_BOM) if data.startswith(UTF8_BOM) else 0
        try:
            return data[skipped:].decode("utf-8")
        except UnicodeDecodeError as error:
            raise ContentError(self.shown_path, "not UTF-8 text (byte %d)" % (error.start + skipped))

    def at(self, line):
        """How errors name a line of the file."""
        return "%s:%d" % (self.shown_path, line)


class EmbeddedSource(Source):
    """A resource written inside another file: its text goes to the scratch folder so that it
    compiles like a file; errors name the outer file, the entry's line and the entry."""

    def __init__(self, scratch, outer, line, what, resource_path, text):
        handle, disk_path = tempfile.mkstemp(prefix="embedded_", dir=scratch)
        with os.fdopen(handle, "w", encoding="utf-8") as fh:
            fh.write(text)
        super().__init__(disk_path, "%s:%d: %s" % (outer.shown_path, line, what), resource_path)

    def at(self, line):
        return "%s, line %d of its data" % (self.shown_path, line)


def skipped(name):
    return name.startswith(".") or name in SKIPPED_NAMES or name.endswith(".md") or name.endswith("~")


def collect_sources(folder, prefix, sources, output):
    if not os.path.isdir(folder):
        raise ContentError(folder, "not a folder")
    real_output = os.path.realpath(output)
    real_folder = os.path.realpath(folder)
    if real_folder == real_output or real_folder.startswith(real_output + os.sep):
        raise ContentError(output, "the output folder must not hold the sources")
    for current, dirs, files in os.walk(folder):
        # An output folder inside the sources is not a source.
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and
                         os.path.realpath(os.path.join(current, d)) != real_output)
        for name in sorted(files):
            if skipped(name):
                continue
            disk_path = os.path.join(current, name)
            relative = os.path.relpath(disk_path, folder).replace(os.sep, "/")
            resource_path = prefix + relative
            if len(resource_path) > MAX_PATH_LENGTH:
                raise ContentError(disk_path, "the resource path is longer than %d characters" % MAX_PATH_LENGTH)
            if resource_path in sources:
                raise ContentError(disk_path, "resource path '%s' is also given by %s"
                                   % (resource_path, sources[resource_path].shown_path))
            shown = os.path.relpath(disk_path)
            if shown.startswith(".."):
                shown = os.path.abspath(disk_path)
            sources[resource_path] = Source(disk_path, shown, resource_path)


def replace_ext(path, ext):
    return path.rsplit(".", 1)[0] + "." + ext
