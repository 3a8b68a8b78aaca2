"""Lua sources (.script, .lua, .render_script, ...): the syntax check with LuaJIT, the modules a source
requires and the properties it declares with go.property, wrapped into a game_object.lua_module."""
import os
import re
import subprocess

from .common import NUMBER, ContentError, hash64, number_value
from .sources import replace_ext


# Modules the runtime provides itself; requiring them is not a game file.
RUNTIME_MODULES = {"socket", "socket.core", "socket.url", "socket.http", "socket.ftp", "socket.smtp", "socket.tp",
                   "socket.headers", "mime", "mime.core", "ltn12", "bit", "ffi", "jit", "jit.util", "jit.profile",
                   "string.buffer", "table.new", "table.clear"}
REQUIRE = re.compile(r"""\brequire\s*\(?\s*(["'])([A-Za-z0-9_./-]+)\1""")
PROPERTY = re.compile(r"""^\s*go\.property\s*\(\s*(["'])([A-Za-z_][A-Za-z0-9_]*)\1\s*,\s*(.*)\)\s*;?\s*(--.*)?$""")
LUA_TOKEN = re.compile(r"--\[(=*)\[|\[(=*)\[|--|\"|'")   # comments, long strings, short strings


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


# LuaJIT's bytecode dump: its header flag for a dump without debug information, and the kinds of the
# constants of a function and of the keys and values of a constant table.
DUMP_STRIPPED = 0x02
CONSTANT_CHILD, CONSTANT_TABLE, CONSTANT_I64, CONSTANT_U64, CONSTANT_COMPLEX, CONSTANT_STRING = range(6)
TABLE_NIL, TABLE_FALSE, TABLE_TRUE, TABLE_INT, TABLE_NUMBER, TABLE_STRING = range(6)


def uleb128(data, pos):
    """The unsigned LEB128 number at pos, and the position after it."""
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, pos


def table_item_end(data, pos):
    """The end of a key or value of a constant table that starts at pos."""
    kind, pos = uleb128(data, pos)
    if kind >= TABLE_STRING:
        return pos + kind - TABLE_STRING
    for _ in range({TABLE_INT: 1, TABLE_NUMBER: 2}.get(kind, 0)):
        _, pos = uleb128(data, pos)
    return pos


def stable_bytecode(data):
    """LuaJIT's dump with the keys of every constant table (`{x = 1, y = 2}` in the source) in the order of
    their bytes. LuaJIT writes them in the order of its string hashes, which it seeds afresh in every process,
    so the same source would dump differently from run to run; the loader inserts the keys one by one, so
    their order means nothing to the code."""
    out = bytearray(data)
    pos = 4   # "\x1bLJ" and the version
    flags, pos = uleb128(data, pos)
    stripped = flags & DUMP_STRIPPED
    if not stripped:
        length, pos = uleb128(data, pos)   # the chunk name
        pos += length
    while True:
        length, pos = uleb128(data, pos)
        if not length:
            return bytes(out)
        end = pos + length
        sizeuv = data[pos + 3]
        constants, at = uleb128(data, pos + 4)
        _, at = uleb128(data, at)                 # numbers
        instructions, at = uleb128(data, at)
        if not stripped:
            debug, at = uleb128(data, at)
            if debug:
                _, at = uleb128(data, at)         # first line
                _, at = uleb128(data, at)         # line count
        at += 4 * instructions + 2 * sizeuv
        for _ in range(constants):
            kind, at = uleb128(data, at)
            if kind >= CONSTANT_STRING:
                at += kind - CONSTANT_STRING
            elif kind in (CONSTANT_I64, CONSTANT_U64, CONSTANT_COMPLEX):
                for _ in range(4 if kind == CONSTANT_COMPLEX else 2):
                    _, at = uleb128(data, at)
            elif kind == CONSTANT_TABLE:
                array, at = uleb128(data, at)
                pairs, at = uleb128(data, at)
                for _ in range(array):
                    at = table_item_end(data, at)
                start, items = at, []
                for _ in range(pairs):
                    key_end = table_item_end(data, at)
                    value_end = table_item_end(data, key_end)
                    items.append((data[at:key_end], data[key_end:value_end]))
                    at = value_end
                out[start:at] = b"".join(key + value for key, value in sorted(items))
        pos = end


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
            module.source.bytecode_64 = stable_bytecode(fh.read())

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
