#!/usr/bin/python3
"""Compiles a game folder of text sources into the engine's resources.

    qecontent.py SOURCE_DIR OUTPUT [--archive] [options]

Every file below SOURCE_DIR is a resource whose path is its path below the
folder ("main/player.script" is "/main/player.script"). What happens to it
depends on its extension:

  * an extension listed in the type table (tools/qecontent_types.txt: source
    extension, compiled extension, schema file, message) is compiled into a
    data description message with the compiled extension. The source is the
    message in protobuf text form, except for the types whose message is
    game_object.lua_module (.script, .lua, .render_script, ...): those sources
    are Lua, wrapped into the message with their text, file name, the modules
    they require and the properties they declare with go.property;
  * "project" (the INI settings file game.project) is checked and written as
    "projectc" (game.projectc);
  * ".vp", ".fp" and ".cp" are GLSL stages; they are not resources of their
    own but make shader programs ("spc"): a message with the fields
    vertex_program and fragment_program (a material) gets the program of that
    pair in its field "program" ("/m/sprite.vp" + "/m/sprite.fp" make
    "/m/sprite.spc"; differing names make "/m/<vp>_<fp>.spc"), and a
    reference to a ".cp" file names the program "<name>.spc" of that stage;
  * ".png" becomes "texturec" (one RGBA alternative, no mipmaps, colours
    premultiplied by alpha unless --straight-alpha matches its path, rows
    stored bottom row first: v 0 is the picture's bottom edge) when the type
    table lists texturec;
  * a texture set (".textureset") gets its size from its picture and, as a
    tile source without tex_coords, one frame per tile of the picture in a
    picture of its own, "<file>_generated_tiles.texturec", where a margin of
    its edge pixels rings each tile (a tile source holds at most the 65535
    tiles a tile map can number);
    tex_coords and tex_dims may be written as lists of numbers; frame and
    page indices default to one per frame, and animations are checked
    against the frames; the animation a sprite, GUI node, particle emitter
    or model names must be in its set when the build makes the set;
  * a type listed with "-" for its proto and message is copied as it is under
    its compiled extension (".wav" becomes ".wavc");
  * anything else is copied as it is (files the game reads itself);
    dot files, CMakeLists.txt and *.md files are skipped.

Inside every compiled message, strings that name a source path
("/main/player.script") are rewritten to the compiled path
("/main/player.scriptc"); so are such values in the project file. Every other
path a message names, whatever its extension, must be made by the build (or be
a source it read), else a warning names it.

Components written inside a prototype (embedded_components: id, type = a source
extension, data = the source text) and game objects written inside a
collection (embedded_instances: data = the prototype's text) are compiled as
resources of their own, "<file>_generated_<id>.<type>" beside the file, and
referred to in their place.

--extra-source DIR adds the files of another folder under the same resource
paths as SOURCE_DIR (art or fonts that a build step writes); a path that both
folders give is an error.

Built-in resources (the repository's builtins/content, or --builtins DIR) are
compiled with the game under "/builtins/" unless --no-builtins is given.

OUTPUT is a folder of compiled files, or with --archive a folder holding
game.arci, game.arcd and game.qeanifest (tools/mkarchive.py) and the compiled
project file(s) beside them. A folder written by this tool is emptied before
it is written again; the tool refuses to write into any other non-empty folder.

Errors name the source file and exit with status 1.
Run with Debian's interpreter (/usr/bin/python3: python3-protobuf, python3-lz4).
"""
import argparse
import difflib
import fnmatch
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(TOOLS_DIR)
sys.path.insert(0, TOOLS_DIR)
from qehash import hash64  # noqa: E402  (tools/qehash.py)

MARKER = ".qecontent"
MAX_PATH_LENGTH = 1022   # the longest resource path the engine takes
MAX_TILES = 0xFFFF       # tile maps read a set's tile count as 16 bits
LUA_MESSAGE = "game_object.lua_module"
SKIPPED_NAMES = {"CMakeLists.txt"}
# Messages whose strings are not resource paths: a Lua source's own file name and property values
# (URLs, which may look like paths).
NOT_PATHS = {"script.lua_source", "game_object.property_declarations"}
SHADER_STAGES = {"vp": "SHADER_TYPE_VERTEX", "fp": "SHADER_TYPE_FRAGMENT", "cp": "SHADER_TYPE_COMPUTE"}


class ContentError(Exception):
    """A failure caused by one input file: reported as 'FILE: message'."""

    def __init__(self, path, message):
        super().__init__("%s: %s" % (path, message))


# ------------------------------------------------------------------ type table

# The proto and message of a type whose sources are copied unchanged under
# the compiled extension (sound files).
COPIED = "-"


class ResourceType:
    def __init__(self, source_ext, compiled_ext, proto, message, origin):
        self.source_ext = source_ext
        self.compiled_ext = compiled_ext
        self.proto = proto
        self.message = message
        self.origin = origin      # "file:line" of the table entry
        self.cls = None           # message class once the schema is loaded


def read_types(path):
    types = {}
    try:
        with open(path, encoding="utf-8") as fh:
            lines = fh.readlines()
    except OSError as error:
        raise ContentError(path, "cannot read the type table (%s)" % error.strerror)
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != 4:
            raise ContentError("%s:%d" % (path, number),
                               "expected '<source-ext> <compiled-ext> <proto file> <package.message>'")
        source_ext, compiled_ext, proto, message = fields
        if source_ext in types and (types[source_ext].compiled_ext, types[source_ext].proto,
                                    types[source_ext].message) == (compiled_ext, proto, message):
            continue   # the same line twice does no harm
        if source_ext in types:
            raise ContentError("%s:%d" % (path, number), "source extension '%s' listed twice" % source_ext)
        types[source_ext] = ResourceType(source_ext, compiled_ext, proto, message, "%s:%d" % (path, number))
    return types


def default_proto_path():
    engine = os.path.join(REPO_DIR, "engine")
    dirs = []
    if os.path.isdir(engine):
        for name in sorted(os.listdir(engine)):
            proto_dir = os.path.join(engine, name, "proto")
            if os.path.isdir(proto_dir):
                dirs.append(proto_dir)
    return dirs


def find_proto(name, proto_dirs):
    for folder in proto_dirs:
        if os.path.isfile(os.path.join(folder, name)):
            return True
    return False


def load_schemas(types, proto_dirs, protoc, extra_messages):
    """Compiles the schemas the table names with protoc and binds a message class to each type."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    wanted = sorted({t.proto for t in types.values() if find_proto(t.proto, proto_dirs)} |
                    {proto for proto, _ in extra_messages if find_proto(proto, proto_dirs)})
    if not wanted:
        return {}
    with tempfile.TemporaryDirectory() as scratch:
        set_path = os.path.join(scratch, "schemas.pb")
        command = [protoc] + ["-I" + d for d in proto_dirs] + ["--include_imports", "--descriptor_set_out=" + set_path] + wanted
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            raise ContentError(" ".join(wanted), "the schemas do not compile:\n" + result.stderr.strip())
        with open(set_path, "rb") as fh:
            files = descriptor_pb2.FileDescriptorSet.FromString(fh.read())
    pool = descriptor_pool.DescriptorPool()
    for file_proto in files.file:
        pool.Add(file_proto)

    def message_class(name):
        descriptor = pool.FindMessageTypeByName(name)
        if hasattr(message_factory, "GetMessageClass"):
            return message_factory.GetMessageClass(descriptor)
        return message_factory.MessageFactory(pool).GetPrototype(descriptor)

    classes = {}
    for t in types.values():
        if t.proto not in wanted:
            continue
        try:
            t.cls = message_class(t.message)
        except KeyError:
            raise ContentError(t.origin, "no message '%s' in %s" % (t.message, t.proto))
    for proto, name in extra_messages:
        if proto in wanted:
            classes[name] = message_class(name)
    return classes


# ------------------------------------------------------------------ sources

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
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ContentError(self.shown_path, "not UTF-8 text (byte %d)" % error.start)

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


# ------------------------------------------------------------------ Lua

# Modules the runtime provides itself; requiring them is not a game file.
RUNTIME_MODULES = {"socket", "socket.core", "socket.url", "socket.http", "socket.ftp", "socket.smtp", "socket.tp",
                   "socket.headers", "mime", "mime.core", "ltn12", "bit", "ffi", "jit", "jit.util", "jit.profile",
                   "string.buffer", "table.new", "table.clear"}
REQUIRE = re.compile(r"""\brequire\s*\(?\s*(["'])([A-Za-z0-9_./-]+)\1""")
PROPERTY = re.compile(r"""^\s*go\.property\s*\(\s*(["'])([A-Za-z_][A-Za-z0-9_]*)\1\s*,\s*(.*)\)\s*;?\s*(--.*)?$""")
LUA_TOKEN = re.compile(r"--\[(=*)\[|\[(=*)\[|--|\"|'")   # comments, long strings, short strings
NUMBER = r"[-+]?(?:0[xX][0-9a-fA-F]+|(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)"


FLOAT32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
UINT32_MAX = 0xFFFFFFFF


def fits_float32(value):
    """Whether the number rounds to a finite 32-bit float."""
    try:
        struct.pack("<f", value)   # refuses a finite number past the largest float (rounded)
    except OverflowError:
        return False
    return math.isfinite(value)


def number_value(text, where, prefix=""):
    """The value of a literal that matches NUMBER, refused when a 32-bit float cannot hold it: the engine
    keeps every number the build converts as one."""
    try:
        value = float(int(text, 16)) if text.lower().lstrip("+-").startswith("0x") else float(text)
    except OverflowError:
        value = math.inf
    if not fits_float32(value):
        raise ContentError(where, "%s'%s' is beyond the range of a 32-bit float (%.7g either way)"
                           % (prefix, text, FLOAT32_MAX))
    return value

# LuaJIT checks the syntax (and dumps bytecode on request) under the same
# chunk name the engine loads the source with.
LUA_HELPER = r"""
local path, name, out = arg[1], arg[2], arg[3]
local fh = assert(io.open(path, "rb"))
local text = fh:read("*a")
fh:close()
local chunk, err = load(text, "@" .. name, "t")   -- bytecode comes from --bytecode only
if not chunk then
  io.stderr:write(err, "\n")
  os.exit(1)
end
if out ~= "" then
  chunk = assert(loadstring(text, name))
  local dump = assert(io.open(out, "wb"))
  dump:write(string.dump(chunk))
  dump:close()
end
"""


def code_lines(text):
    """Lines of Lua with comments and the insides of long strings blanked (line numbers kept)."""
    out = []
    in_long = None
    for line in text.split("\n"):
        kept = ""
        i = 0
        while i < len(line):
            if in_long is not None:
                end = line.find(in_long, i)
                if end < 0:
                    i = len(line)
                    continue
                i = end + len(in_long)
                in_long = None
                continue
            match = LUA_TOKEN.search(line, i)
            if not match:
                kept += line[i:]
                break
            kept += line[i:match.start()]
            token = match.group(0)
            if token.startswith("--["):
                in_long = "]" + match.group(1) + "]"
                i = match.end()
            elif token.startswith("["):
                kept += token
                in_long = "]" + match.group(2) + "]"
                i = match.end()
            elif token == "--":
                break
            else:
                # A short string: keep it (require names and property values live in strings).
                end = match.end()
                while end < len(line) and line[end] != token:
                    end += 2 if line[end] == "\\" else 1
                kept += line[match.start():end + 1]
                i = end + 1
        out.append(kept)
    return out


def parse_numbers(text, count, where):
    text = text.strip()
    if not text:
        return []
    parts = [p.strip() for p in text.split(",")]
    values = []
    for part in parts:
        if not re.fullmatch(NUMBER, part):
            raise ContentError(where, "go.property values must be literal numbers, not '%s'" % part)
        values.append(number_value(part, where))
    if len(values) > count:
        raise ContentError(where, "too many components (%d)" % len(values))
    return values


def parse_property_value(value, where):
    """(kind, payload) of a go.property default written as a literal."""
    value = value.strip()
    if re.fullmatch(NUMBER, value):
        return "number", [number_value(value, where)]
    if value in ("true", "false"):
        return "bool", [1.0 if value == "true" else 0.0]
    match = re.fullmatch(r"hash\s*\(\s*([\"'])(.*)\1\s*\)", value)
    if match:
        return "hash", hash64(match.group(2).encode("utf-8"))
    match = re.fullmatch(r"msg\.url\s*\(\s*(?:([\"'])(.*)\1)?\s*\)", value)
    if match:
        return "url", match.group(2) or ""
    match = re.fullmatch(r"vmath\.(vector3|vector4|quat)\s*\((.*)\)", value)
    if match:
        kind, args = match.group(1), match.group(2)
        size = 3 if kind == "vector3" else 4
        numbers = parse_numbers(args, size, where)
        if kind == "quat" and not numbers:
            numbers = [0.0, 0.0, 0.0, 1.0]
        elif len(numbers) == 1 and kind != "quat":
            numbers = numbers * size
        elif len(numbers) == 0:
            numbers = [0.0] * size
        elif len(numbers) != size:
            raise ContentError(where, "vmath.%s takes %d numbers" % (kind, size))
        return kind, numbers
    raise ContentError(where, "go.property default '%s' is not a literal number, boolean, hash, url, vector3, "
                       "vector4 or quat" % value)


def fill_properties(declarations, properties):
    entries = {"number": declarations.number_entries, "bool": declarations.bool_entries,
               "hash": declarations.hash_entries, "url": declarations.url_entries,
               "vector3": declarations.vector3_entries, "vector4": declarations.vector4_entries,
               "quat": declarations.quat_entries}
    for name, kind, payload in properties:
        entry = entries[kind].add()
        entry.key = name
        entry.id = hash64(name.encode("utf-8"))
        if kind == "hash":
            entry.index = len(declarations.hash_values)
            declarations.hash_values.append(payload)
        elif kind == "url":
            entry.index = len(declarations.string_values)
            declarations.string_values.append(payload)
        else:
            entry.index = len(declarations.float_values)
            declarations.float_values.extend(payload)
            if kind in ("vector3", "vector4", "quat"):
                for element in "xyzw"[:len(payload)]:
                    entry.element_ids.append(hash64(("%s.%s" % (name, element)).encode("utf-8")))


def compile_lua(source, rtype, sources, luajit, bytecode, scratch):
    text = source.read_text()
    if luajit:
        out = os.path.join(scratch, "chunk.bc") if bytecode else ""
        result = subprocess.run([luajit, "-", source.disk_path, source.resource_path, out],
                                input=LUA_HELPER, capture_output=True, text=True)
        if result.returncode != 0:
            message = result.stderr.strip()
            # "<chunk name>:<line>: <text>"; Lua shortens long chunk names.
            match = re.search(r":(\d+): (.*)$", message, re.S)
            if match:
                message = "line %s: %s" % (match.group(1), match.group(2))
            raise ContentError(source.shown_path, "Lua syntax error: " + message)
    module = rtype.cls()
    module.source.script = text.encode("utf-8")
    module.source.filename = source.resource_path
    if luajit and bytecode:
        with open(out, "rb") as fh:
            module.source.bytecode_64 = fh.read()

    properties = []
    seen = set()
    for number, line in enumerate(code_lines(text), 1):
        for match in REQUIRE.finditer(line):
            name = match.group(2)
            path = "/" + name.replace(".", "/") + ".lua"
            lua_type = sources.types.get("lua")
            if name in RUNTIME_MODULES:
                continue
            if path not in sources.files or lua_type is None:
                sources.warn(source.shown_path, "line %d: require '%s' names no .lua file of the game; "
                             "left to the runtime" % (number, name))
                continue
            if name not in module.modules:
                module.modules.append(name)
                module.resources.append(replace_ext(path, lua_type.compiled_ext))
        if source.ext == "script" or "go.property" in line:
            match = PROPERTY.match(line)
            if match:
                where = "%s:%d" % (source.shown_path, number)
                name = match.group(2)
                if name in seen:
                    raise ContentError(where, "property '%s' declared twice" % name)
                seen.add(name)
                kind, payload = parse_property_value(match.group(3), where)
                properties.append((name, kind, payload))
    if properties:
        fill_properties(module.properties, properties)
    return module


# ------------------------------------------------------------------ protobuf text

HASH_CALL = re.compile(r"""hash\s*\(\s*(["'])((?:(?!\1).)*)\1\s*\)""")
# Bytes fields that hold little-endian 32-bit floats: the text may give them as a list of numbers.
FLOAT_BYTES = {"game_system.texture_set": ("tex_coords", "tex_dims")}


def quoted_bytes(data):
    return '"' + "".join("\\%03o" % b for b in data) + '"'


def rewrite_text(text, float_fields, where):
    """Protobuf text with each hash("name") outside strings and comments replaced by the name's 64-bit hash,
    so that ids can be written by name, and each `field: [numbers]` of float_fields (bytes fields) replaced
    by the numbers as little-endian floats in a bytes string. Line numbers stay as they were."""
    out = []
    i = 0
    lists = re.compile(r"(%s)\s*:\s*\[([^\]]*)\]" % "|".join(float_fields)) if float_fields else None
    while i < len(text):
        c = text[i]
        if c == "#":
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
            out.append(text[i:end])
            i = end
        elif c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"):
            out.append(c)
            i += 1
        else:
            match = HASH_CALL.match(text, i)
            numbers = lists.match(text, i) if lists else None
            if match:
                out.append(str(hash64(match.group(2).encode("utf-8"))))
                i = match.end()
            elif numbers:
                line = text.count("\n", 0, numbers.start(2)) + 1
                body = re.sub(r"#[^\n]*", "", numbers.group(2))
                values = []
                for part in (body.split(",") if body.strip() else []):
                    at = line + part[:len(part) - len(part.lstrip())].count("\n")   # the line of this number
                    line += part.count("\n")
                    part = part.strip()
                    if not re.fullmatch(NUMBER, part):
                        raise ContentError(where, "line %d: %s: '%s' is not a number" % (at, numbers.group(1), part))
                    values.append(number_value(part, where, "line %d: %s: " % (at, numbers.group(1))))
                out.append("%s: %s" % (numbers.group(1), quoted_bytes(struct.pack("<%df" % len(values), *values))))
                out.append("\n" * numbers.group(0).count("\n"))
                i = numbers.end()
            else:
                out.append(c)
                i += 1
    return "".join(out)


def check_floats(text, message, where):
    """Refuses what the text parser lets through into 32-bit float fields: a literal past the float range,
    which it makes infinite, and in the float lists stored as bytes (written as bytes, not numbers) a
    number that is not finite."""
    from google.protobuf.descriptor import FieldDescriptor
    infinite = {field.name for owner, field, index in scalar_fields(message, FieldDescriptor.TYPE_FLOAT)
                if math.isinf(getattr(owner, field.name) if index is None else getattr(owner, field.name)[index])}
    for name in sorted(infinite):
        for match in re.finditer(r"(?<![\w.])%s\s*:\s*(\[[^\]]*|%s)" % (name, NUMBER), text):
            for literal in re.finditer(NUMBER, match.group(1)):
                line = text.count("\n", 0, match.start(1) + literal.start()) + 1
                number_value(literal.group(0), where, "line %d: %s: " % (line, name))
    for name in FLOAT_BYTES.get(message.DESCRIPTOR.full_name, ()):
        data = getattr(message, name)
        numbers = struct.unpack("<%df" % (len(data) // 4), data[:len(data) // 4 * 4])
        bad = next((i for i, value in enumerate(numbers) if not math.isfinite(value)), None)
        if bad is not None:
            lines = entry_lines(text, name)
            raise ContentError(where, "line %d: %s: number %d is %r: only finite numbers are texture coordinates "
                               "and sizes" % (lines[0] if lines else 1, name, bad, numbers[bad]))


def compile_text(source, rtype):
    from google.protobuf import text_format
    text = source.read_text()
    message = rtype.cls()
    try:
        text_format.Parse(rewrite_text(text, FLOAT_BYTES.get(rtype.message, ()), source.shown_path), message)
    except text_format.ParseError as error:
        raise ContentError(source.shown_path, "line %s" % error)
    check_floats(text, message, source.shown_path)
    return message


def entry_lines(text, field):
    """Line numbers of the top-level entries named `field` in protobuf text, in order; a dotted path
    ("nodes.color.w") names the entries of its last name inside the entries of the names before it."""
    path = field.split(".")
    lines = []
    around = []   # the name of each entry the scan is inside, outermost first
    name = None   # the name last read at the scan's depth
    number = 1
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\n":
            number += 1
        elif c == "#":
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
            continue
        elif c in "\"'":
            i += 1
            while i < len(text) and text[i] not in (c, "\n"):
                i += 2 if text[i] == "\\" else 1
        elif c in "{<":
            around.append(name)
        elif c in "}>":
            name = around.pop() if around else None
        elif (c.isalpha() or c == "_") and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] in "_.")):
            end = i
            while end < len(text) and (text[end].isalnum() or text[end] == "_"):
                end += 1
            name = text[i:end]
            if name == path[-1] and around == path[:-1]:
                lines.append(number)
            i = end
            continue
        i += 1
    return lines


def copy_fields(source, target, renamed):
    """Copies the fields `source` has set into the fields of the same name (or renamed[name]) of `target`."""
    from google.protobuf.descriptor import FieldDescriptor
    for field, value in source.ListFields():
        name = renamed.get(field.name, field.name)
        if name is None:
            continue
        if field.label == FieldDescriptor.LABEL_REPEATED:
            if field.type == FieldDescriptor.TYPE_MESSAGE:
                for item in value:
                    getattr(target, name).add().CopyFrom(item)
            else:
                getattr(target, name).extend(value)
        elif field.type == FieldDescriptor.TYPE_MESSAGE:
            getattr(target, name).CopyFrom(value)
        else:
            setattr(target, name, value)


# Messages found by the hash of a name at run time, which authors write as text only: (the text field,
# the hash field, whether the hash is filled in when the text is not written).
NAMED_BY_HASH = {"game_system.stream_desc": ("name", "name_hash", True),
                 "graphics.vertex_attribute": ("name", "name_hash", True),
                 "game_system.shape": ("id", "id_hash", False),
                 "game_system.compiled_style": ("name", "name_hash", True)}


def sprite_animation(sprite):
    if sprite.textures:   # a sprite without texture slots may name anything
        yield "default_animation", 0, "default_animation", sprite.textures[0].texture, sprite.default_animation


def gui_node_animations(scene):
    """A node's texture "name/animation" plays that animation of the scene's texture "name"."""
    textures = {texture.name: texture.texture for texture in scene.textures}
    nodes = [("nodes", index, node) for index, node in enumerate(scene.nodes)]
    nodes += [("layouts", index, node) for index, layout in enumerate(scene.layouts) for node in layout.nodes]
    for field, index, node in nodes:
        name, slash, animation = node.texture.partition("/")
        if slash and name in textures:
            yield field, index, "node '%s' (texture '%s'): animation" % (node.id, node.texture), textures[name], animation


def emitter_animations(effect):
    for index, emitter in enumerate(effect.emitters):
        if emitter.tile_source:
            yield "emitters", index, "emitter '%s': animation" % emitter.id, emitter.tile_source, emitter.animation


def model_animation(model):
    """The set is the rig scene's animation set; the empty name plays nothing."""
    if model.default_animation:
        yield "default_animation", 0, "default_animation", model.rig_scene, model.default_animation


# Messages that name an animation of a set, and their places: (top-level field whose entry holds the name,
# index of the entry, what names it, the set's path, the animation).
ANIMATION_NAMES = {"game_system.sprite_desc": sprite_animation, "gui.scene_desc": gui_node_animations,
                   "particle.particle_fx": emitter_animations, "game_system.model": model_animation}


def messages_of(message, full_names):
    """The message and its sub-messages, recursively, whose type is one of full_names."""
    from google.protobuf.descriptor import FieldDescriptor
    if message.DESCRIPTOR.full_name in full_names:
        yield message
    for field, value in message.ListFields():
        if field.type == FieldDescriptor.TYPE_MESSAGE:
            for item in (value if field.label == FieldDescriptor.LABEL_REPEATED else [value]):
                yield from messages_of(item, full_names)


def scalar_fields(message, field_type):
    """(message, field descriptor, index or None) of every set field of field_type, recursively."""
    from google.protobuf.descriptor import FieldDescriptor
    for field, value in message.ListFields():
        if field.type == FieldDescriptor.TYPE_MESSAGE:
            items = value if field.label == FieldDescriptor.LABEL_REPEATED else [value]
            for item in items:
                yield from scalar_fields(item, field_type)
        elif field.type == field_type:
            if field.label == FieldDescriptor.LABEL_REPEATED:
                for index in range(len(value)):
                    yield message, field, index
            else:
                yield message, field, None


def string_fields(message):
    """(message, field descriptor, index or None) of every string field, recursively."""
    from google.protobuf.descriptor import FieldDescriptor
    return scalar_fields(message, FieldDescriptor.TYPE_STRING)


def get_string(message, field, index):
    value = getattr(message, field.name)
    return value if index is None else value[index]


def set_string(message, field, index, text):
    if index is None:
        setattr(message, field.name, text)
    else:
        getattr(message, field.name)[index] = text


# ------------------------------------------------------------------ shader programs

def glsl_value_types():
    """Every GLSL scalar, vector and matrix type: (shader data type, std140 size, std140 alignment).
    Types the shader descriptions have no name for are SHADER_TYPE_UNKNOWN: the driver still reports
    them after linking, the build only places them in their block."""
    named = {"int": "INT", "uint": "UINT", "float": "FLOAT", "bool": "UINT", "vec2": "VEC2", "vec3": "VEC3",
             "vec4": "VEC4", "uvec2": "UVEC2", "uvec4": "UVEC4", "mat2": "MAT2", "mat3": "MAT3", "mat4": "MAT4",
             "mat2x2": "MAT2", "mat3x3": "MAT3", "mat4x4": "MAT4"}
    types = {}
    for scalar, prefix, width in (("float", "", 4), ("int", "i", 4), ("uint", "u", 4), ("bool", "b", 4),
                                  ("double", "d", 8)):
        types[scalar] = (width, width)
        for n in (2, 3, 4):
            types["%svec%d" % (prefix, n)] = (width * n, width * (4 if n == 3 else n))
    for prefix, width in (("", 4), ("d", 8)):
        for columns in (2, 3, 4):
            for rows in (2, 3, 4):
                # std140: a matrix is an array of its column vectors, each on a 16-byte multiple.
                stride = (width * (4 if rows == 3 else rows) + 15) // 16 * 16
                shape = (columns * stride, stride)
                types["%smat%dx%d" % (prefix, columns, rows)] = shape
                if columns == rows:
                    types["%smat%d" % (prefix, columns)] = shape
    return {name: ("SHADER_TYPE_" + named.get(name, "UNKNOWN"), size, align) for name, (size, align) in types.items()}


GLSL_TYPES = glsl_value_types()
# Samplers and images: [iu]?(sampler|image)<dimension>[Array][Shadow]; the shader type follows the
# dimension where one exists (an integer or shadow sampler binds like its plain form).
OPAQUE_TYPE = re.compile(r"([iu]?)(sampler|image)(1D|2D|3D|Cube|2DRect|Buffer|2DMS|CubeArray)?(Array)?(?:Shadow)?")
OPAQUE_SHADER_TYPES = {("sampler", "2D", ""): "SAMPLER2D", ("sampler", "3D", ""): "SAMPLER3D",
                       ("sampler", "Cube", ""): "SAMPLER_CUBE", ("sampler", "2D", "Array"): "SAMPLER2D_ARRAY",
                       ("image", "2D", ""): "IMAGE2D", ("image", "3D", ""): "IMAGE3D"}
IMAGE_2D_SIGNED = {"u": "SHADER_TYPE_UIMAGE2D", "i": "SHADER_TYPE_IIMAGE2D"}
STAGE_BITS = {"SHADER_TYPE_VERTEX": 1, "SHADER_TYPE_FRAGMENT": 2, "SHADER_TYPE_COMPUTE": 4}
QUALIFIERS = r"(?:flat|smooth|noperspective|centroid|sample|invariant|precise|highp|mediump|lowp|readonly|writeonly|" \
             r"restrict|coherent|volatile)"
DECLARATION = re.compile(
    r"(?<!\w)(?:layout\s*\(([^)]*)\)\s*)?(?:%s\s+)*(uniform|in|out|buffer)\s+(?:%s\s+)*"
    r"(\w+)\s*(\{[^}]*\}\s*\w*\s*(?:\[\s*\d*\s*\])?|[^;{}]+)\s*;" % (QUALIFIERS, QUALIFIERS))
STRUCT = re.compile(r"(?<!\w)struct\s+(\w+)\s*\{([^}]*)\}\s*;")
MEMBER = re.compile(r"\s*(?:layout\s*\(([^)]*)\)\s*)?(?:%s\s+)*(\w+)\s+([^;]+)" % QUALIFIERS)
DECLARATOR = re.compile(r"\s*(\w+)\s*(?:\[\s*(\w*)\s*\])?\s*")


def opaque_shader_type(type_name):
    """The shader data type of a sampler or image type, or None for any other type."""
    match = OPAQUE_TYPE.fullmatch(type_name)
    if not match:
        return None
    sign, family, dimension, array = match.groups()
    if family == "image" and dimension == "2D" and not array and sign:
        return IMAGE_2D_SIGNED[sign]
    if family == "image" and dimension == "3D" and not array:
        return "SHADER_TYPE_IMAGE3D"
    return "SHADER_TYPE_" + OPAQUE_SHADER_TYPES.get((family, dimension, array or ""), "UNKNOWN")


def declarators(text, where):
    """(name, element count) of each name in 'a, b[4], c = vec2(1, 2)'; the count is None for an
    array sized by a name (a macro or constant the build does not evaluate)."""
    while True:
        bare = re.sub(r"\([^()]*\)", "", text)   # initialiser calls, whose commas separate no names
        if bare == text:
            break
        text = bare
    out = []
    for part in text.split(","):
        match = DECLARATOR.fullmatch(part.split("=")[0])
        if not match:
            raise ContentError(where, "cannot read the declaration '%s'" % text.strip())
        name, size = match.group(1), match.group(2)
        if not size:
            out.append((name, 1))
        else:
            out.append((name, glsl_count(size, "the array '%s' has the size" % name, where)
                        if re.fullmatch(r"[0-9]+", size) else None))
    return out


def glsl_count(text, what, where):
    """A binding, work group or array size, which shader descriptions hold in 32 bits."""
    value = int(text)
    if value > UINT32_MAX:
        raise ContentError(where, "%s %s, more than %d" % (what, text, UINT32_MAX))
    return value


def literal_count(name, count, where):
    if count is None:
        raise ContentError(where, "the array '%s' needs a literal size here" % name)
    return count


def block_members(body, where, row_major):
    """(type, name, count, row major) of each member declared in a block or structure body."""
    members = []
    for declaration in body.split(";"):
        if not declaration.strip():
            continue
        match = MEMBER.fullmatch(declaration)
        if not match:
            raise ContentError(where, "cannot read the member declaration '%s'" % declaration.strip())
        layout, type_name, names = match.groups()
        major = row_major
        if layout and re.search(r"\brow_major\b", layout):
            major = True
        elif layout and re.search(r"\bcolumn_major\b", layout):
            major = False
        for name, count in declarators(names, where):
            members.append((type_name, name, literal_count(name, count, where), major))
    return members


def set_enum(message, field, name):
    """Sets an enum field by the name of its value."""
    enum_type = message.DESCRIPTOR.fields_by_name[field].enum_type
    setattr(message, field, enum_type.values_by_name[name].number)


def strip_glsl_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def top_level(text):
    """The GLSL text outside function bodies (declarations live there)."""
    out = []
    depth = 0
    block = False   # inside an interface block's braces, which are declarations
    i = 0
    while i < len(text):
        c = text[i]
        if c == "{":
            if depth == 0:
                head = "".join(out).rstrip()
                block = not head.endswith(")")
            depth += 1
            if block:
                out.append(c)
        elif c == "}":
            depth -= 1
            if block:
                out.append(c)
            if depth == 0:
                if not block:
                    out.append(";")
                block = False
        elif depth == 0 or block:
            out.append(c)
        i += 1
    return "".join(out)


class Reflection:
    def __init__(self, classes):
        self.desc = classes["graphics.shader_desc"]()
        self.types = {}       # block type name -> index
        self.bindings = {}    # (kind, name) -> resource_binding
        self.next_binding = {}   # kind -> next binding: blocks, textures and storage buffers count apart
        self.structs = {}        # structure name -> members, from every stage
        self.laying_out = set()  # structures whose layout is being computed

    def binding(self, kind, name, stage_bit):
        key = (kind, name)
        if key in self.bindings:
            entry = self.bindings[key]
            entry.stage_flags |= stage_bit
            return entry, False
        entry = getattr(self.desc.reflection, kind).add()
        entry.name = name
        entry.name_hash = hash64(name.encode("utf-8"))
        entry.stage_flags = stage_bit
        self.bindings[key] = entry
        return entry, True

    def add_stage(self, source, stage):
        text = source.read_text()
        if not re.search(r"^\s*#\s*version\b", text, re.M):
            raise ContentError(source.shown_path, "a GLSL stage must start with a #version line")
        shader = self.desc.shaders.add()
        set_enum(shader, "shader_type", stage)
        set_enum(shader, "language", "LANGUAGE_GLSL_SM430" if stage == "SHADER_TYPE_COMPUTE" else "LANGUAGE_GLSL_SM330")
        shader.source = text.encode("utf-8")
        where = source.shown_path
        if stage == "SHADER_TYPE_COMPUTE":
            match = re.search(r"layout\s*\(([^)]*local_size[^)]*)\)\s*in\s*;", text)
            sizes = dict(re.findall(r"local_size_([xyz])\s*=\s*([0-9]+)", match.group(1))) if match else {}
            for axis in "xyz":
                shader.work_group_size.append(glsl_count(sizes.get(axis, "1"), "local_size_" + axis + " is", where))
        bit = STAGE_BITS[stage]
        location = 0
        declarations = top_level(strip_glsl_comments(text))
        for match in STRUCT.finditer(declarations):
            self.structs[match.group(1)] = block_members(match.group(2), where, False)
        for match in DECLARATION.finditer(declarations):
            layout, qualifier, type_name, rest = match.groups()
            explicit = re.search(r"\bbinding\s*=\s*([0-9]+)", layout or "")
            binding = glsl_count(explicit.group(1), "the binding is", where) if explicit else None
            if rest.startswith("{"):
                if qualifier not in ("uniform", "buffer"):
                    continue   # interface blocks between stages are not reflected
                body, _, instance = rest[1:].partition("}")
                instance = re.sub(r"\[.*", "", instance).strip()
                if qualifier == "buffer":
                    entry, new = self.binding("storage_buffers", type_name, bit)
                    if new:
                        set_enum(entry.type, "shader_type", "SHADER_TYPE_UNKNOWN")
                        entry.set = 0
                        entry.binding = self.take_binding("storage_buffers") if binding is None else binding
                        entry.element_count = 1
                        entry.block_size = 16
                    continue
                entry, new = self.binding("uniform_buffers", type_name, bit)
                if new:
                    row_major = bool(re.search(r"\brow_major\b", layout or ""))
                    entry.type.type_index, size = self.add_type(type_name, block_members(body, where, row_major), where)
                    entry.type.use_type_index = True
                    if instance:
                        entry.instance_name = instance
                        entry.instance_name_hash = hash64(instance.encode("utf-8"))
                    entry.set = 0
                    entry.binding = self.take_binding("uniform_buffers") if binding is None else binding
                    entry.element_count = 1
                    entry.block_size = size
                continue
            for name, count in declarators(rest, where):
                if qualifier == "uniform":
                    opaque = opaque_shader_type(type_name)
                    if opaque is None:
                        continue   # a plain uniform of any type: the driver reports it after linking
                    entry, new = self.binding("textures", name, bit)
                    if new:
                        set_enum(entry.type, "shader_type", opaque)
                        entry.set = 0
                        entry.binding = self.take_binding("textures") if binding is None else binding
                        entry.element_count = literal_count(name, count, where)
                elif qualifier in ("in", "out") and stage != "SHADER_TYPE_COMPUTE":
                    if (qualifier == "in" and stage == "SHADER_TYPE_VERTEX") or (qualifier == "out" and stage == "SHADER_TYPE_FRAGMENT"):
                        kind = "inputs" if qualifier == "in" else "outputs"
                        entry = getattr(self.desc.reflection, kind).add()
                        entry.name = name
                        entry.name_hash = hash64(name.encode("utf-8"))
                        set_enum(entry.type, "shader_type", GLSL_TYPES.get(type_name, ("SHADER_TYPE_UNKNOWN",))[0])
                        entry.binding = location
                        entry.element_count = count or 1
                        entry.stage_flags = bit
                        location += 1

    def take_binding(self, kind):
        self.next_binding[kind] = self.next_binding.get(kind, 0) + 1
        return self.next_binding[kind] - 1

    def add_type(self, name, members, where):
        """(index in the reflection's types, std140 size) of a uniform block's or structure's type."""
        if name in self.types:
            return self.types[name]
        if name in self.laying_out:
            raise ContentError(where, "the structure '%s' contains itself" % name)
        self.laying_out.add(name)
        laid_out = []
        offset = 0
        for type_name, member_name, count, row_major in members:
            if type_name in self.structs:
                index, size = self.add_type(type_name, self.structs[type_name], where)
                shader_type, align = None, 16
            elif type_name in GLSL_TYPES:
                # A row-major matCxR is laid out as R rows: the column-major matRxC.
                shape = re.fullmatch(r"(d?mat)(\d)(?:x(\d))?", type_name) if row_major else None
                if shape:
                    type_name = "%s%sx%s" % (shape.group(1), shape.group(3) or shape.group(2), shape.group(2))
                shader_type, size, align = GLSL_TYPES[type_name]
                index = None
            else:
                raise ContentError(where, "uniform block member '%s' has the unsupported type '%s'" % (member_name, type_name))
            if count > 1:
                # std140 arrays: every element on a 16-byte stride.
                align = 16
                size = ((size + 15) // 16) * 16 * count
            offset = (offset + align - 1) // align * align
            laid_out.append((member_name, shader_type, index, count, offset))
            offset += size
        if (offset + 15) // 16 * 16 > UINT32_MAX:
            raise ContentError(where, "'%s' takes %d bytes, more than %d" % (name, offset, UINT32_MAX))
        # The type is added once its members' types are, so that they come first.
        info = self.desc.reflection.types.add()
        info.name = name
        info.name_hash = hash64(name.encode("utf-8"))
        for member_name, shader_type, index, count, member_offset in laid_out:
            member = info.members.add()
            member.name = member_name
            member.name_hash = hash64(member_name.encode("utf-8"))
            if index is None:
                set_enum(member.type, "shader_type", shader_type)
            else:
                member.type.type_index = index
                member.type.use_type_index = True
            member.element_count = count
            member.offset = member_offset
        self.laying_out.discard(name)
        self.types[name] = (len(self.desc.reflection.types) - 1, (offset + 15) // 16 * 16)
        return self.types[name]


def build_program(stage_sources, classes, names):
    reflection = Reflection(classes)
    for source, stage in stage_sources:
        reflection.add_stage(source, stage)
    desc = reflection.desc
    for field, value in names.items():
        setattr(desc, field, value)
    return desc


# ------------------------------------------------------------------ textures

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data, where):
    """(width, height) of a PNG, from its header (the first chunk)."""
    if data[:8] != PNG_SIGNATURE or len(data) < 24 or data[12:16] != b"IHDR":
        raise ContentError(where, "not a PNG file")
    return struct.unpack(">II", data[16:24])


def decode_png(data, where):
    """(width, height, RGBA bytes) of an 8-bit, non-interlaced PNG; pixels that a transparency key (tRNS)
    names get alpha 0."""
    if data[:8] != PNG_SIGNATURE:
        raise ContentError(where, "not a PNG file")
    pos = 8
    header = None
    idat = bytearray()
    palette = b""
    transparency = b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if len(chunk) != length:
            raise ContentError(where, "PNG chunk %r is cut short" % kind)
        pos += 12 + length
        if kind == b"IHDR":
            if length != 13:
                raise ContentError(where, "the PNG header (IHDR) holds %d bytes, not 13" % length)
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        elif kind == b"PLTE":
            palette = chunk
        elif kind == b"tRNS":
            transparency = chunk
        elif kind == b"IEND":
            break
    if header is None:
        raise ContentError(where, "PNG without a header")
    width, height, depth, color, _, _, interlace = header
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(color)
    if depth != 8 or channels is None or interlace != 0 or width == 0 or height == 0:
        raise ContentError(where, "only 8-bit, non-interlaced PNG pictures are supported")
    # A grey or RGB picture may key one colour as transparent: its samples as 16-bit numbers, which an
    # 8-bit picture's samples only match up to 255.
    key = None
    if transparency and color in (0, 2):
        kind, size = ("a grey", 2) if color == 0 else ("an RGB", 6)
        if len(transparency) != size:
            raise ContentError(where, "the PNG transparency key (tRNS) of %s picture holds %d bytes, not %d"
                               % (kind, len(transparency), size))
        samples = struct.unpack(">%dH" % (size // 2), transparency)
        if max(samples) <= 255:
            key = bytes(samples)
    try:
        raw = zlib.decompress(bytes(idat))
    except zlib.error as error:
        raise ContentError(where, "corrupt PNG data (%s)" % error)
    stride = width * channels
    if len(raw) < (stride + 1) * height:
        raise ContentError(where, "PNG data is cut short")
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        row = bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[x] = (row[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
            elif kind != 0:
                raise ContentError(where, "PNG row filter %d is unknown" % kind)
        rows.append(bytes(row))
        previous = row
    pixels = bytearray()
    for row in rows:
        for x in range(width):
            px = row[x * channels:(x + 1) * channels]
            if color == 0:
                pixels += bytes((px[0], px[0], px[0], 0 if px == key else 255))
            elif color == 4:
                pixels += bytes((px[0], px[0], px[0], px[1]))
            elif color == 2:
                pixels += px + (b"\0" if px == key else b"\xff")
            elif color == 3:
                index = px[0]
                if 3 * index + 3 > len(palette):
                    raise ContentError(where, "PNG palette index %d out of range" % index)
                alpha = transparency[index] if index < len(transparency) else 255
                pixels += palette[3 * index:3 * index + 3] + bytes((alpha,))
            else:
                pixels += px
    return width, height, bytes(pixels)


def premultiply(pixels):
    """RGBA bytes with each colour scaled by its alpha (rounded), as the built-in materials blend them."""
    out = bytearray(pixels)
    scales = {}
    for i in range(3, len(out), 4):
        alpha = out[i]
        if alpha == 255:
            continue
        scale = scales.get(alpha)
        if scale is None:
            scale = scales[alpha] = bytes((c * alpha + 127) // 255 for c in range(256))
        out[i - 3] = scale[out[i - 3]]
        out[i - 2] = scale[out[i - 2]]
        out[i - 1] = scale[out[i - 1]]
    return bytes(out)


def compile_png(source, rtype, straight):
    """A texturec of the picture (see texture_of)."""
    return texture_of(rtype, *decode_png(source.read_bytes(), source.shown_path), straight)


def texture_of(rtype, width, height, pixels, straight):
    """A texturec of RGBA pixels given top row first: its colours premultiplied by alpha unless `straight`, its
    rows stored bottom row first. Every texture coordinate the engine makes (texture-set frames, GUI boxes,
    atlases made by scripts) counts v from the bottom edge, and the device takes the first row stored as v 0."""
    row = 4 * width
    pixels = b"".join(pixels[y * row:(y + 1) * row] for y in reversed(range(height)))
    if not straight:
        pixels = premultiply(pixels)
    image = rtype.cls()
    alternative = image.alternatives.add()
    alternative.width = width
    alternative.height = height
    alternative.original_width = width
    alternative.original_height = height
    set_enum(alternative, "format", "IMAGE_FORMAT_RGBA")
    alternative.mip_map_offset.append(0)
    alternative.mip_map_size.append(len(pixels))
    alternative.mip_map_dimensions.extend([width, height])
    alternative.data_size = len(pixels)
    image.count = 1
    encoded = image.SerializeToString()
    return struct.pack("<I", len(encoded)) + encoded + pixels


# Copies of its edge pixels around each tile of a tile source's own picture. Compiled pictures carry no
# mipmaps, so a sample is a nearest or linear one at a point inside the tile's quad, which reads at most half
# a texel past the tile's edge: one pixel keeps it on the tile's own colours.
TILE_MARGIN = 1


def tile_picture(picture, tile_width, tile_height, columns, count):
    """Tiles 0 to count - 1 of a decoded picture (width, height, RGBA rows top first), cut row by row from its
    top left in `columns` columns, laid out in the same order in a picture of their own, each tile surrounded
    by TILE_MARGIN copies of its edge pixels (its corner pixels fill the corners): (width, height, pixels),
    the cells past the last tile clear."""
    width, _, pixels = picture
    cell_width, cell_height = tile_width + 2 * TILE_MARGIN, tile_height + 2 * TILE_MARGIN
    shown_columns, rows = min(columns, count), -(-count // columns)
    stride = 4 * width
    out = []
    for row in range(rows):
        tiles = range(row * columns, min(count, (row + 1) * columns))
        rest = bytes(4 * cell_width * (shown_columns - len(tiles)))
        lines = []
        for y in range(row * tile_height, (row + 1) * tile_height):
            line = pixels[y * stride:(y + 1) * stride]
            parts = []
            for tile in tiles:
                left = 4 * tile_width * (tile % columns)
                right = left + 4 * tile_width
                parts += [line[left:left + 4] * TILE_MARGIN, line[left:right], line[right - 4:right] * TILE_MARGIN]
            lines.append(b"".join(parts) + rest)
        out += lines[:1] * TILE_MARGIN + lines + lines[-1:] * TILE_MARGIN
    return shown_columns * cell_width, rows * cell_height, b"".join(out)


def tile_corners(count, columns, tile_width, tile_height, margin, size):
    """tex_coords of tiles 0 to count - 1 placed row by row from the top left of a picture of `size` in
    `columns` columns, each with `margin` pixels around it: the tile's own pixels, v counted from the
    picture's bottom edge as the picture is stored."""
    cell_width, cell_height = tile_width + 2 * margin, tile_height + 2 * margin
    coords = []
    for tile in range(count):
        x, y = tile % columns * cell_width + margin, tile // columns * cell_height + margin
        u0, u1 = x / size[0], (x + tile_width) / size[0]
        bottom, top = 1 - (y + tile_height) / size[1], 1 - y / size[1]
        coords += [u0, bottom, u0, top, u1, top, u1, bottom]   # bottom left, top left, top right, bottom right
    return struct.pack("<%df" % len(coords), *coords)


# ------------------------------------------------------------------ project file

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


# ------------------------------------------------------------------ the build

class Build:
    def __init__(self, args):
        self.args = args
        self.types = read_types(args.types)
        self.proto_dirs = [d for d in (args.proto_path.split(":") if args.proto_path else default_proto_path()) if d]
        self.files = {}       # resource path -> Source
        self.outputs = {}     # resource path -> bytes
        self.projects = {}    # resource path -> bytes (written beside an archive)
        self.warnings = 0
        self.references = []  # (source, string) of every compiled message
        self.animation_sets = {}   # compiled path -> (source path, kind, {animation id hash: name})
        self.rig_scenes = {}       # compiled path -> (source path, its animation set's path)
        self.animation_uses = []   # (where, what, set path, animation name) of every place naming one

    def warn(self, where, message):
        self.warnings += 1
        print("qecontent: warning: %s: %s" % (where, message), file=sys.stderr)

    def compiled_path(self, path):
        """The compiled path a source path stands for, or None."""
        if not path.startswith("/") or "." not in os.path.basename(path):
            return None
        ext = path.rsplit(".", 1)[1]
        if ext in self.types:
            return replace_ext(path, self.types[ext].compiled_ext)
        if ext == "cp":
            return replace_ext(path, "spc")
        if ext == "png" and self.texture_type():
            return replace_ext(path, "texturec")
        return None

    def texture_type(self):
        for t in self.types.values():
            if t.compiled_ext == "texturec" and t.cls is not None:
                return t
        return None

    def straight_alpha(self, path):
        """Whether the picture at the resource path keeps its colours straight (--straight-alpha)."""
        return any(fnmatch.fnmatchcase(path, pattern) for pattern in self.args.straight_alpha or [])

    def rewrite(self, text):
        compiled = self.compiled_path(text)
        return compiled if compiled else text

    def add_output(self, path, data, source):
        if path in self.outputs:
            raise ContentError(source.shown_path, "compiles to '%s', which another source also makes" % path)
        self.outputs[path] = data

    def run(self):
        args = self.args
        collect_sources(args.source_dir, args.prefix, self.files, args.output)
        for extra in args.extra_source or []:
            collect_sources(extra, args.prefix, self.files, args.output)
        if args.builtins:
            collect_sources(args.builtins, "/builtins/", self.files, args.output)
        needed = {s.ext for s in self.files.values()}
        for ext in sorted(needed & set(self.types)):
            t = self.types[ext]
            if t.proto != COPIED and not find_proto(t.proto, self.proto_dirs):
                first = next(s for s in self.files.values() if s.ext == ext)
                raise ContentError(first.shown_path, "the schema %s of '.%s' (%s) is not on the proto path %s"
                                   % (t.proto, ext, t.origin, ":".join(self.proto_dirs)))
        self.classes = load_schemas(self.types, self.proto_dirs, args.protoc, [("graphics_ydf.proto", "graphics.shader_desc")])
        self.luajit = luajit = args.luajit if args.luajit and shutil.which(args.luajit) else None
        if args.bytecode and not luajit:
            raise ContentError(args.luajit, "--bytecode needs LuaJIT (Debian package luajit)")

        programs = {}   # spc path -> (list of (Source, stage), names)
        with tempfile.TemporaryDirectory() as scratch:
            for path in sorted(self.files):
                source = self.files[path]
                ext = source.ext
                if ext in SHADER_STAGES:
                    if ext == "cp":
                        programs[replace_ext(path, "spc")] = ([(source, SHADER_STAGES[ext])], {"compute_program": path})
                    continue
                if ext == "project":
                    data = compile_project(source, self.rewrite)
                    self.projects[replace_ext(path, "projectc")] = data
                    continue
                if ext == "png" and self.texture_type():
                    self.add_output(replace_ext(path, "texturec"),
                                    compile_png(source, self.texture_type(), self.straight_alpha(path)), source)
                    self.animation_sets[replace_ext(path, "texturec")] = (path, "picture", {})
                    continue
                rtype = self.types.get(ext)
                if rtype is None:
                    self.add_output(path, source.read_bytes(), source)
                    continue
                if rtype.proto == COPIED:
                    self.add_output(replace_ext(path, rtype.compiled_ext), source.read_bytes(), source)
                    continue
                self.compile_message(source, rtype, programs, scratch)

        for path in sorted(programs):
            stages, names = programs[path]
            if "graphics.shader_desc" not in self.classes:
                raise ContentError(stages[0][0].shown_path, "the schema graphics_ydf.proto is not on the proto path")
            self.add_output(path, build_program(stages, self.classes, names).SerializeToString(), stages[0][0])
        self.check_animations()
        self.check_references()

    def compile_message(self, source, rtype, programs, scratch):
        """Compiles a Lua or text source into its message and output; returns the compiled path."""
        if rtype.cls is None:
            raise ContentError(source.shown_path, "the schema %s of '.%s' (%s) is not on the proto path %s"
                               % (rtype.proto, rtype.source_ext, rtype.origin, ":".join(self.proto_dirs)))
        if rtype.message == LUA_MESSAGE:
            message = compile_lua(source, rtype, self, self.luajit, self.args.bytecode, scratch)
        else:
            message = compile_text(source, rtype)
            self.expand_embedded(source, message, programs, scratch)
            if rtype.message == "game_system.texture_set":
                self.complete_texture_set(source, message)
            elif rtype.message == "particle.particle_fx":
                self.check_emitters(source, message)
            elif rtype.message == "gui.scene_desc":
                self.check_node_colours(source, message)
        self.finish_message(source, message, programs)
        compiled = replace_ext(source.resource_path, rtype.compiled_ext)
        self.add_output(compiled, message.SerializeToString(), source)
        self.note_animations(source, message, compiled)
        return compiled

    def note_animations(self, source, message, compiled):
        """Keeps the animations of each set the build makes, and every place that names one, for
        check_animations (the sets may compile later)."""
        kind = message.DESCRIPTOR.full_name
        if kind == "game_system.texture_set":
            self.animation_sets[compiled] = (source.resource_path, "texture set",
                                             {hash64(a.id.encode("utf-8")): a.id for a in message.animations})
        elif kind == "rig.animation_set":
            # Ids are hashes: names come from the hash("name") calls of the text.
            names = {hash64(m.group(2).encode("utf-8")): m.group(2) for m in HASH_CALL.finditer(source.read_text())}
            self.animation_sets[compiled] = (source.resource_path, "animation set",
                                             {a.id: names.get(a.id, str(a.id)) for a in message.animations})
        elif kind == "rig.rig_scene":
            self.rig_scenes[compiled] = (source.resource_path, message.animation_set)
        if kind not in ANIMATION_NAMES:
            return
        lines = {}
        for field, index, what, path, animation in ANIMATION_NAMES[kind](message):
            if field not in lines:
                lines[field] = entry_lines(source.read_text(), field)
            line = lines[field][index] if index < len(lines[field]) else 1
            self.animation_uses.append((source.at(line), what, path, animation))

    def check_animations(self):
        """Every animation a sprite, GUI node, particle emitter or model names must be in its set when the
        build makes the set: the engine would refuse the sprite or the GUI scene (and with it the whole
        collection), and draw no particles or play nothing on the model. A set the build does not make
        (a path outside the game) is left to the engine."""
        for where, what, path, animation in self.animation_uses:
            if path in self.rig_scenes:
                scene, path = self.rig_scenes[path]
                if not path:
                    raise ContentError(where, "%s '%s' needs an animation set, but the rig scene '%s' names none"
                                       % (what, animation, scene))
            if path not in self.animation_sets:
                continue
            set_path, kind, names = self.animation_sets[path]
            if hash64(animation.encode("utf-8")) in names:
                continue
            listed = ("its animations: %s" % ", ".join("'%s'" % n for n in names.values()) if names else
                      "only texture sets have animations" if kind == "picture" else "it has none")
            raise ContentError(where, "%s '%s' is not an animation of the %s '%s' (%s)"
                               % (what, animation, kind, set_path, listed))

    def expand_embedded(self, source, message, programs, scratch):
        """Turns the components written inside a prototype and the game objects written inside a
        collection into resources of their own, named after the file ("/main/level.collection"'s
        instance "/enemy" makes "/main/level_generated_enemy.go"), and refers to them in their place."""
        fields = message.DESCRIPTOR.fields_by_name
        for field, kind in (("embedded_components", "component"), ("embedded_instances", "instance")):
            if field not in fields or not len(getattr(message, field)):
                continue
            entries = getattr(message, field)
            lines = entry_lines(source.read_text(), field)
            if len(lines) != len(entries):
                lines = [1] * len(entries)   # written in a form the scan does not follow
            listed = "components" if kind == "component" else "instances"
            ids = {entry.id for entry in getattr(message, listed)}
            stem = source.resource_path.rsplit(".", 1)[0]
            for entry, line in zip(entries, lines):
                what = "embedded %s '%s'" % (kind, entry.id)
                where = "%s:%d" % (source.shown_path, line)
                if entry.id in ids:
                    raise ContentError(where, "the id '%s' is used twice" % entry.id)
                ids.add(entry.id)
                if kind == "component":
                    ext = entry.type.lstrip(".")
                    rtype = self.types.get(ext) if ext != "png" else None
                    if rtype is None:
                        raise ContentError(where, "%s has the type '%s', which the type table does not list "
                                           "(a source extension such as 'script' or 'factory')" % (what, ext))
                else:
                    rtype = next((t for t in self.types.values() if t.message == "game_object.prototype_desc"), None)
                    if rtype is None:
                        raise ContentError(where, "%s needs the prototype type in the type table" % what)
                name = re.sub(r"[^A-Za-z0-9_-]", "_", entry.id.strip("/")) or "_"
                path = "%s_generated_%s.%s" % (stem, name, rtype.source_ext)
                embedded = EmbeddedSource(scratch, source, line, what, path, entry.data)
                compiled = self.compile_message(embedded, rtype, programs, scratch)
                if kind == "component":
                    component = message.components.add()
                    component.component = compiled
                    copy_fields(entry, component, {"type": None, "data": None})
                else:
                    instance = message.instances.add()
                    instance.id = entry.id
                    instance.prototype = compiled
                    copy_fields(entry, instance, {"id": None, "data": None})
            message.ClearField(field)

    def complete_texture_set(self, source, message):
        """Fills in what the picture decides: the set's size, and for a tile source (tile_width and
        tile_height set) its tile count and, without tex_coords, one frame per tile, row by row from the top
        left, v counted from the picture's bottom edge as the picture is stored; then frame and page indices
        (one per frame, in order) and animation frame sizes where the text leaves them out, and checks that
        every animation lies within the frames."""
        where = source.shown_path
        tiled = message.tile_width or message.tile_height
        if tiled and not (message.tile_width and message.tile_height):
            raise ContentError(where, "a tile source needs both tile_width and tile_height")
        picture = self.files.get(message.texture) if message.texture.endswith(".png") else None
        size = png_size(picture.read_bytes(), picture.shown_path) if picture else None
        for field, value in zip(("width", "height"), size or ()):
            if not message.HasField(field):
                setattr(message, field, value)
            elif getattr(message, field) != value:
                raise ContentError(where, "%s is %d, but the picture '%s' is %d x %d"
                                   % (field, getattr(message, field), message.texture, size[0], size[1]))
        if len(message.tex_coords) % 32:
            raise ContentError(where, "tex_coords holds %d numbers, not 8 for each frame" % (len(message.tex_coords) // 4))
        if tiled:
            self.complete_tiles(source, message, picture, size)
        frames = len(message.tex_coords) // 32
        if not message.frame_indices and not message.image_name_hashes:
            message.frame_indices.extend(range(frames))
        if not message.page_indices:
            message.page_indices.extend([0] * frames)
        for frame in message.frame_indices:
            if frame >= frames:
                raise ContentError(where, "frame_indices names frame %d, but tex_coords holds %d frames" % (frame, frames))
        for animation in message.animations:
            if animation.end <= animation.start:
                raise ContentError(where, "animation '%s' has no frames (start %d, end %d: end is one past the last "
                                   "frame)" % (animation.id, animation.start, animation.end))
            if animation.end > len(message.frame_indices):
                raise ContentError(where, "animation '%s' runs to frame %d, but the set has %d frames"
                                   % (animation.id, animation.end - 1, len(message.frame_indices)))
            if tiled:
                width, height = message.tile_width, message.tile_height
            else:
                corners = struct.unpack_from("<8f", message.tex_coords, 32 * message.frame_indices[animation.start])
                width = round((max(corners[0::2]) - min(corners[0::2])) * message.width)
                height = round((max(corners[1::2]) - min(corners[1::2])) * message.height)
                if max(width, height) > UINT32_MAX:
                    raise ContentError(where, "animation '%s': its first frame's tex_coords span %d x %d pixels"
                                       % (animation.id, width, height))
            if not animation.HasField("width"):
                animation.width = width
            if not animation.HasField("height"):
                animation.height = height

    def complete_tiles(self, source, message, picture, size):
        """A tile source's tile_count (default every whole tile of the picture, or every frame of tex_coords
        written in the text), refused past the frames or past what a tile map can number; without tex_coords,
        the tiles' frames in a picture of the set's own (see tile_picture) that becomes its texture, so that
        sampling at a tile's edge never reaches the next tile."""
        def where(*fields):
            """The line of the first of the fields the text writes."""
            text = source.read_text()
            lines = [line for field in fields for line in entry_lines(text, field)[:1]]
            return source.at(lines[0] if lines else 1)

        if message.tex_coords:
            frames = len(message.tex_coords) // 32
            held = "tex_coords holds %d frames" % frames
        elif not size:
            raise ContentError(source.shown_path, "a tile source is cut from its picture: 'texture' must name a "
                               ".png of the game (or write tex_coords), not '%s'" % message.texture)
        else:
            columns, rows = size[0] // message.tile_width, size[1] // message.tile_height
            if not columns or not rows:
                raise ContentError(where("tile_width"), "the picture '%s' (%d x %d) is smaller than one tile (%d x %d)"
                                   % (message.texture, size[0], size[1], message.tile_width, message.tile_height))
            frames = columns * rows
            held = "the picture '%s' holds %d x %d tiles of %d x %d" % (
                message.texture, columns, rows, message.tile_width, message.tile_height)
        if message.tile_count > frames:
            raise ContentError(where("tile_count"), "tile_count is %d, but %s" % (message.tile_count, held))
        count = message.tile_count or frames
        if count > MAX_TILES:
            raise ContentError(where("tile_count", "tex_coords", "tile_width"),
                               "a tile map numbers at most %d tiles, but the tile source has %d (%s)"
                               % (MAX_TILES, count, held))
        message.tile_count = count
        if message.tex_coords:
            return
        rtype, margin = self.texture_type(), 0
        if rtype:   # else no picture is compiled: the frames stay in the picture as it is
            decoded = decode_png(picture.read_bytes(), picture.shown_path)
            width, height, pixels = tile_picture(decoded, message.tile_width, message.tile_height, columns, count)
            texture = source.resource_path.rsplit(".", 1)[0] + "_generated_tiles.texturec"
            self.add_output(texture, texture_of(rtype, width, height, pixels,
                                                self.straight_alpha(picture.resource_path)), source)
            message.texture, message.width, message.height = texture, width, height
            columns, margin, size = min(columns, count), TILE_MARGIN, (width, height)
        message.tex_coords = tile_corners(count, columns, message.tile_width, message.tile_height, margin, size)

    def check_emitters(self, source, message):
        """Warns about each emitter that lacks a curve its particles need to be seen: a missing curve is 0,
        and these give the particles their number, life, size and colour, or multiply size and colour over
        each particle's life."""
        if not message.emitters:
            return
        fields = message.emitters[0].DESCRIPTOR.fields_by_name
        emitter_key = fields["properties"].message_type.fields_by_name["key"].enum_type
        particle_key = fields["particle_properties"].message_type.fields_by_name["key"].enum_type
        auto_size = fields["size_mode"].enum_type.values_by_name["SIZE_MODE_AUTO"].number
        lines = entry_lines(source.read_text(), "emitters")
        for number, emitter in enumerate(message.emitters):
            present = {emitter_key.values_by_number[p.key].name for p in emitter.properties if p.points}
            present |= {particle_key.values_by_number[p.key].name for p in emitter.particle_properties if p.points}
            wanted = ["EMITTER_KEY_" + k for k in ("SPAWN_RATE", "PARTICLE_LIFE_TIME", "PARTICLE_SIZE", "PARTICLE_RED",
                                                   "PARTICLE_GREEN", "PARTICLE_BLUE", "PARTICLE_ALPHA")
                      if not (k == "PARTICLE_SIZE" and emitter.size_mode == auto_size)]
            wanted += ["PARTICLE_KEY_" + k for k in ("SCALE", "RED", "GREEN", "BLUE", "ALPHA")]
            missing = [key for key in wanted if key not in present]
            if missing:
                line = lines[number] if len(lines) == len(message.emitters) else 1
                self.warn("%s:%d" % (source.shown_path, line),
                          "emitter '%s' has no curve (with points) for %s: a missing curve is 0, so its particles "
                          "are not seen as meant" % (emitter.id, ", ".join(missing)))

    def check_node_colours(self, source, message):
        """Warns about each node colour whose fourth number is written and not 1: the engine takes a node's
        opacity from alpha, outline_alpha and shadow_alpha and never reads that number, so a colour written
        half transparent draws opaque. The scene compiles as written."""
        text = source.read_text()
        found = []
        layout_nodes = [node for layout in message.layouts for node in layout.nodes]
        for where, nodes in (("nodes", message.nodes), ("layouts.nodes", layout_nodes)):
            for field, alpha in (("color", "alpha"), ("outline", "outline_alpha"), ("shadow", "shadow_alpha")):
                written = [node for node in nodes if node.HasField(field) and getattr(node, field).HasField("w")]
                lines = entry_lines(text, "%s.%s.w" % (where, field))
                for node, line in zip(written, lines if len(lines) == len(written) else [1] * len(written)):
                    if getattr(node, field).w != 1:
                        found.append((line, "node '%s': the fourth number of %s (w: %g) is not used: write the "
                                            "opacity as %s" % (node.id, field, getattr(node, field).w, alpha)))
        for line, words in sorted(found):
            self.warn(source.at(line), words)

    def finish_message(self, source, message, programs):
        fields = message.DESCRIPTOR.fields_by_name
        if all(name in fields for name in ("vertex_program", "fragment_program", "program")) and \
                message.vertex_program and message.fragment_program and not message.program:
            vertex, fragment = message.vertex_program, message.fragment_program
            stages = []
            for path, ext in ((vertex, "vp"), (fragment, "fp")):
                if not path.endswith("." + ext):
                    raise ContentError(source.shown_path, "'%s' must name a .%s file" % (path, ext))
                if path not in self.files:
                    raise ContentError(source.shown_path, "'%s' names no file of the game" % path)
                stages.append((self.files[path], SHADER_STAGES[ext]))
            folder, vertex_name = vertex.rsplit("/", 1)
            vertex_stem = vertex_name.rsplit(".", 1)[0]
            fragment_stem = fragment.rsplit("/", 1)[1].rsplit(".", 1)[0]
            if vertex[:-3] == fragment[:-3]:
                program = "%s/%s.spc" % (folder, vertex_stem)
            else:
                program = "%s/%s_%s.spc" % (folder, vertex_stem, fragment_stem)
            programs[program] = (stages, {"vertex_program": vertex, "fragment_program": fragment})
            message.program = program
        for owner, field, index in list(string_fields(message)):
            if owner.DESCRIPTOR.full_name == "script.lua_source":
                continue   # the source's own file name stays as written
            text = get_string(owner, field, index)
            compiled = self.compiled_path(text)
            if compiled:
                if text.endswith(".cp") and text not in self.files:
                    raise ContentError(source.shown_path, "'%s' names no file of the game" % text)
                set_string(owner, field, index, compiled)
        # Buffer streams, vertex attributes (of materials, models, sprites,
        # particle emitters), collision shapes and font styles are found by
        # hash at run time; authors write the name only.
        for named in messages_of(message, NAMED_BY_HASH):
            text, hashed, always = NAMED_BY_HASH[named.DESCRIPTOR.full_name]
            if not named.HasField(hashed) and (always or named.HasField(text)):
                setattr(named, hashed, hash64(getattr(named, text).encode("utf-8")))
        if not message.IsInitialized():
            raise ContentError(source.shown_path, "required fields missing: %s"
                               % ", ".join(message.FindInitializationErrors()))
        for owner, field, index in string_fields(message):
            if owner.DESCRIPTOR.full_name not in NOT_PATHS:
                self.references.append((source, get_string(owner, field, index)))

    def check_references(self):
        """Every path a compiled message names, whatever its extension, must be a resource the build
        makes (or a source it read, such as a material's shader stages): a misspelt extension would
        otherwise only show at run time."""
        stems = {}
        for path in self.files:
            stems.setdefault(path.rsplit(".", 1)[0], []).append(path)
        for source, text in self.references:
            if not text.startswith("/") or "." not in os.path.basename(text) or "#" in text:
                continue
            if text in self.outputs or text in self.files:
                continue
            stem, ext = text.rsplit(".", 1)
            others = {path.rsplit(".", 1)[1]: path for path in stems.get(stem, [])}
            meant = difflib.get_close_matches(ext, list(others), n=1)
            hint = " (is '%s' meant?)" % others[meant[0]] if meant else ""
            self.warn(source.shown_path, "refers to '%s', which no source makes%s" % (text, hint))


def prepare_output(folder):
    if os.path.isdir(folder) and os.listdir(folder):
        if not os.path.exists(os.path.join(folder, MARKER)):
            raise ContentError(folder, "the output folder is not empty and was not written by this tool; "
                               "refusing to replace its contents")
        shutil.rmtree(folder)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, MARKER), "w") as fh:
        fh.write("written by tools/qecontent.py; emptied on every run\n")


def write_tree(folder, files):
    for path, data in files.items():
        target = os.path.join(folder, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as fh:
            fh.write(data)


def cpp_array(name, data):
    lines = ["    alignas(16) static const uint8_t %s[%d] = {" % (name, max(len(data), 1))]
    if not data:
        lines.append("        0")
    for start in range(0, len(data), 20):
        lines.append("        " + ", ".join("0x%02x" % b for b in data[start:start + 20]) + ",")
    lines.append("    };")
    return "\n".join(lines)


def write_embedded(path, index, data, manifest):
    """A C++ source that returns the archive's three files from qeEngine::GetBuiltins."""
    text = "\n".join([
        "// Generated by tools/qecontent.py --embed: the built-in resource archive",
        "// (index, data and manifest). Do not edit; the sources are in builtins/.",
        "#include <stdint.h>",
        "#include <qesdk/engine/builtins.h>",
        "",
        "namespace",
        "{",
        cpp_array("INDEX", index),
        cpp_array("DATA", data),
        cpp_array("MANIFEST", manifest),
        "}",
        "",
        "namespace qeEngine",
        "{",
        "    void GetBuiltins(const void** index, uint32_t* index_size, const void** data, uint32_t* data_size,",
        "                     const void** manifest, uint32_t* manifest_size)",
        "    {",
        "        *index = INDEX;",
        "        *index_size = %du;" % len(index),
        "        *data = DATA;",
        "        *data_size = %du;" % len(data),
        "        *manifest = MANIFEST;",
        "        *manifest_size = %du;" % len(manifest),
        "    }",
        "}",
        ""])
    temporary = path + ".tmp"
    with open(temporary, "w") as fh:
        fh.write(text)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog="\n".join(__doc__.splitlines()[2:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source_dir", help="the game folder of text sources")
    parser.add_argument("output", help="folder that receives the compiled files (or the archive with --archive)")
    parser.add_argument("--archive", action="store_true", help="write game.arci, game.arcd and game.qeanifest")
    parser.add_argument("--compress", action="store_true", help="LZ4-compress the archive entries")
    parser.add_argument("--embed", metavar="FILE.cpp", help="with --archive: also write the archive as C++ arrays "
                        "returned by qeEngine::GetBuiltins")
    parser.add_argument("--extra-source", action="append", metavar="DIR",
                        help="another folder of sources under the same prefix (files a build step made); "
                             "a path given by two folders is an error")
    parser.add_argument("--prefix", default="/", help="resource path of the source folder (default: /)")
    parser.add_argument("--builtins", default=os.path.join(REPO_DIR, "builtins", "content"),
                        help="folder of built-in sources, compiled under /builtins/ (default: the repository's "
                        "builtins/content)")
    parser.add_argument("--no-builtins", dest="builtins", action="store_const", const=None, help="leave the built-ins out")
    parser.add_argument("--types", default=os.path.join(TOOLS_DIR, "qecontent_types.txt"), help="the type table")
    parser.add_argument("--proto-path", help="schema folders separated by ':' (default: engine/*/proto of the repository)")
    parser.add_argument("--protoc", default="protoc", help="the protobuf compiler (default: protoc)")
    parser.add_argument("--luajit", default="luajit", help="LuaJIT, which checks Lua syntax (default: luajit; "
                        "'' skips the check)")
    parser.add_argument("--bytecode", action="store_true", help="store LuaJIT bytecode beside the Lua source text")
    parser.add_argument("--straight-alpha", action="append", metavar="PATTERN",
                        help="keep the colours of the pictures whose resource paths match PATTERN (shell-style: "
                             "'/masks/*', '*' for all) as they are; every other PNG is stored premultiplied by its "
                             "alpha, as the built-in materials blend")
    parser.add_argument("--werror", action="store_true", help="treat warnings as errors")
    parser.add_argument("-v", "--verbose", action="store_true", help="print one line per written resource")
    args = parser.parse_args(argv)
    if not args.prefix.startswith("/") or not args.prefix.endswith("/"):
        parser.error("--prefix must start and end with '/'")
    if args.embed and not args.archive:
        parser.error("--embed needs --archive")
    if args.builtins and not os.path.isdir(args.builtins):
        args.builtins = None

    try:
        build = Build(args)
        build.run()
        if args.werror and build.warnings:
            raise ContentError(args.source_dir, "%d warning(s) treated as errors" % build.warnings)
        prepare_output(args.output)
        if args.archive:
            import mkarchive
            with tempfile.TemporaryDirectory() as scratch:
                tree = os.path.join(scratch, "tree")
                os.makedirs(tree)
                write_tree(tree, build.outputs)
                archive_args = [args.output, "--root", tree]
                if args.compress:
                    archive_args.append("--compress")
                try:
                    written = mkarchive.main(archive_args) == 0
                except SystemExit:   # its argument errors
                    written = False
                if not written:
                    raise ContentError(args.output, "the archive could not be written")
            write_tree(args.output, build.projects)
            if args.embed:
                parts = []
                for extension in (".arci", ".arcd", ".qeanifest"):
                    with open(os.path.join(args.output, "game" + extension), "rb") as fh:
                        parts.append(fh.read())
                write_embedded(args.embed, *parts)
        else:
            write_tree(args.output, build.outputs)
            write_tree(args.output, build.projects)
        if args.verbose:
            for path in sorted(list(build.outputs) + list(build.projects)):
                data = build.outputs.get(path, build.projects.get(path))
                print("%-50s %8d bytes" % (path, len(data)))
    except ContentError as error:
        print("qecontent: error: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
