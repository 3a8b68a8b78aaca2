#!/usr/bin/python3
"""Keeps the game makers' reference whole: every settings key the engine reads
must appear in docs/settings.md; every function and constant of a Lua module
table the engine registers, and every "@system" and "@render" message, in
docs/lua.md; every source type of the content tool in docs/content.md, and
in its input-binding section every name a trigger takes (the enumerations of
the input binding's schema) and no name the schema lacks; and every link between
the pages (README.md, bench/README.md, docs/*.md) names a file that exists.
Lists what is missing.

    test_docs.py [REPO_ROOT]

Settings keys are found in the engine's sources and its extensions
(engine/, dragonbones/; tests left out):
- literal keys of qeConfigFile::GetInt/GetFloat/GetString calls;
- keys held in named constants (MAX_KEY = "section.key") passed to them;
- keys passed as literals to a helper that hands its parameter on to a read
  (ColorByte(config, "render.clear_color_red"));
- when a read takes its key from anything else (a table entry), every
  literal of the form "section.key" in that file.
Lua names are the entries of luaL_Reg tables (metamethods "__..." left out),
each under the module its file registers the table as (luaL_register, or
the global table it fills), and the constants pushed from constant tables
({"NAME", value} rows or QE_..._CONSTANT(NAME, ...) lines)."""
import glob
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))

CONFIG_READ = re.compile(r"qeConfigFile::Get(?:Int|Float|String)(?:InRange)?\s*\(\s*[^,]+,\s*([^,]+?)\s*,", re.S)
KEY_LITERAL = re.compile(r'"([a-z_][a-z_0-9]*\.[a-z_][a-z_0-9]*)"')
# Literals of the key form that are file names, not keys.
FILE_SUFFIXES = {"txt", "tmp", "pem", "json", "lua", "luac", "projectc", "arci", "arcd", "png", "so", "h", "cpp",
                 "proto", "collectionc", "goc", "scriptc", "renderc", "core", "qeanifest", "hpp", "inl"}
FUNCTION_START = re.compile(r"\b(\w+)\s*\(([^;{}()]*)\)\s*(?:const\s*)?\{")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof"}


def engine_sources():
    # The engine's folders and the extensions kept beside them.
    for top in ("engine", "dragonbones"):
        for folder, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = sorted(d for d in dirs if d != "test")
            for name in sorted(files):
                if name.endswith((".cpp", ".h", ".c")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield os.path.relpath(path, ROOT), f.read()


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def string_constant(text, name):
    match = re.search(r"\b" + re.escape(name) + r"\s*(?:\[\s*\])?\s*=\s*\"([^\"]*)\"", text)
    return match.group(1) if match else None


def enclosing_function(text, position):
    """The name of the function whose body holds `position`, and its
    parameter text."""
    found = None
    for match in FUNCTION_START.finditer(text, 0, position):
        if match.group(1) not in NOT_FUNCTIONS:
            found = match
    return (found.group(1), found.group(2)) if found else (None, "")


def settings_keys(sources):
    """{key: first file that reads it}."""
    keys = {}
    helpers = set()   # functions that pass a parameter on as a key

    def add(key, where):
        if key.rsplit(".", 1)[1] not in FILE_SUFFIXES:
            keys.setdefault(key, where)

    for path, text in sources:
        code = strip_comments(text)
        for match in CONFIG_READ.finditer(code):
            argument = match.group(1).strip()
            if argument.startswith('"'):
                literal = KEY_LITERAL.fullmatch(argument)
                if literal:
                    add(literal.group(1), path)
                continue
            if re.fullmatch(r"\w+", argument):
                constant = string_constant(code, argument)
                if constant is not None:
                    add(constant, path)
                    continue
                name, parameters = enclosing_function(code, match.start())
                if "lua_State" in parameters:
                    # A script's own key (sys.get_config_*): none of the engine's.
                    continue
                if name and re.search(r"\b" + argument + r"\b", parameters):
                    helpers.add(name)
                    continue
            # A key from a table or a structure: every key literal of the file.
            for literal in KEY_LITERAL.finditer(code):
                add(literal.group(1), path)
    for path, text in sources:
        code = strip_comments(text)
        for helper in helpers:
            for match in re.finditer(r"\b" + helper + r"\s*\(([^;]*?)\)", code):
                for literal in KEY_LITERAL.finditer(match.group(1)):
                    add(literal.group(1), path)
    return keys


# Every way of naming a key that the scan must see, and one it must not take
# for a key.
SCANNER_CASES = [
    ("literal", 'void A(HConfig c) { int w = qeConfigFile::GetInt(c, "display.width", 960); }', {"display.width"}),
    ("over lines", 'void A(HConfig c) { int w = qeConfigFile::GetFloat(\n    c,\n    "engine.max_time_step", 0.1f); }',
     {"engine.max_time_step"}),
    ("named constant", 'static const char* const KEY = "resource.max_resources";\n'
                       'void A(HConfig c) { qeConfigFile::GetInt(c, KEY, 1024); }', {"resource.max_resources"}),
    ("helper", 'static uint8_t Byte(qeConfigFile::HConfig config, const char* key)\n'
               '{ return qeConfigFile::GetFloat(config, key, 0.0f); }\n'
               'void A(HConfig c) { Byte(c, "render.clear_color_red"); Byte(c, "render.clear_color_blue"); }',
     {"render.clear_color_red", "render.clear_color_blue"}),
    ("table", 'static const Range RANGES[] = {{"display.samples", 0, 16}, {"input.repeat_delay", 0, 5}};\n'
              'void A(HConfig c) { for (const Range& r : RANGES) qeConfigFile::GetInt(c, r.m_Key, 0); }',
     {"display.samples", "input.repeat_delay"}),
    ("table through a local", 'static const char* const KEYS[] = {"sound.use_thread", "sound.stream_enabled"};\n'
                              'void A(HConfig c) { for (int i = 0; i < 2; ++i) { const char* key = KEYS[i];\n'
                              '    qeConfigFile::GetInt(c, key, 0); } }', {"sound.use_thread", "sound.stream_enabled"}),
    ("a script's key, a file name", 'static int Get(lua_State* L) { const char* key = luaL_checkstring(L, 1);\n'
                                    '    qeConfigFile::GetString(Config(L), key, 0); Open("log.txt"); return 1; }', set()),
]


def check_scanner():
    """The names of the cases the settings scan gets wrong."""
    wrong = []
    for name, code, expected in SCANNER_CASES:
        found = set(settings_keys([("case.cpp", code)]))
        if found != expected:
            wrong.append("%s: found %s, expected %s" % (name, sorted(found), sorted(expected)))
    return wrong


def brace_body(text, start):
    """The text between the brace at `start` and its match."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            i = text.index('"', i + 1)
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
        i += 1
    return text[start + 1:]


def lua_names(sources, broken):
    """[(documented name, file)] of module functions and constants; what the
    scan could not work out goes to `broken`."""
    names = []
    for path, text in sources:
        code = strip_comments(text)
        tables = list(re.finditer(r"luaL_Reg\s+(\w+)\s*\[\s*\]\s*=\s*\{", code))
        for table in tables:
            entries = re.findall(r'\{\s*"([^"]+)"\s*,', brace_body(code, table.end() - 1))
            entries = [e for e in entries if not e.startswith("__")]
            if not entries:
                continue
            module = None
            registered = re.search(r"luaL_register\s*\(\s*L\s*,\s*(\"\w+\"|\w+)\s*,\s*" + table.group(1) + r"\b", code)
            filled = re.search(r"lua_getglobal\s*\(\s*L\s*,\s*(\"\w+\"|\w+)\s*\)", code)
            for found in (registered, filled):
                if found:
                    module = found.group(1)
                    if module in ("0", "NULL", "nullptr"):
                        # Filled into a table on the stack (a sub-table): the
                        # names are looked up as they stand.
                        module = None
                    elif module.startswith('"'):
                        module = module.strip('"')
                    else:
                        # A named constant, in this file or another.
                        candidates = [string_constant(code, module)]
                        candidates += [string_constant(strip_comments(t), module) for _, t in sources]
                        module = next((c for c in candidates if c), None)
                        if module is None:
                            broken.append("%s: no text for the module name %s of %s" % (path, found.group(1),
                                                                                        table.group(1)))
                    break
            for entry in entries:
                names.append(("%s.%s(" % (module, entry) if module else "%s(" % entry, path))
        if tables or "luaL_register" in code:
            constants = re.findall(r'\{\s*"([A-Z][A-Z0-9_]+)"\s*,', code)
            # Rows written through a macro that turns its argument into the
            # name (#define QE_X_CONSTANT(name, ...) ... #name ...).
            for macro in re.findall(r"#define\s+(\w+)\s*\(\s*(\w+)[^)]*\)[^\n]*#(\w+)", code):
                if macro[1] == macro[2]:
                    constants += re.findall(r"\b" + macro[0] + r"\s*\(\s*([A-Z][A-Z0-9_]+)", code)
            for constant in dict.fromkeys(constants):
                names.append((constant, path))
    return names


# The input binding's schema: each trigger kind's enumeration of inputs.
INPUT_PROTO = "engine/input/proto/input_ydf.proto"
TRIGGER_ENUMS = ("key", "mouse", "gamepad", "touch", "text")
INPUT_NAME = re.compile(r"`((?:KEY|MOUSE|GAMEPAD|TOUCH)_[A-Z0-9_]*\*?|(?:MARKED_)?TEXT)`")


def trigger_inputs(proto):
    """{kind: [input names]} of the trigger enumerations, the MAX_*_COUNT ends left out."""
    inputs = {}
    for kind in TRIGGER_ENUMS:
        body = re.search(r"^enum\s+" + kind + r"\s*\{(.*?)\}", proto, re.S | re.M)
        names = re.findall(r"^\s*(\w+)\s*=", body.group(1), re.M) if body else []
        inputs[kind] = [name for name in names if not name.startswith("MAX_")]
    return inputs


def trigger_problems(section, inputs, proto):
    """What the input-binding section of docs/content.md lacks or names wrongly."""
    problems = []
    named = set(INPUT_NAME.findall(section))
    for kind in TRIGGER_ENUMS:
        for name in inputs[kind]:
            if name not in named:
                problems.append("docs/content.md: the %s_trigger input %s (%s)" % (kind, name, INPUT_PROTO))
    known = set(re.findall(r"^\s*(\w+)\s*=", proto, re.M))
    for name in sorted(named - known):
        problems.append("docs/content.md: the real input names for %s (%s has no input of that name%s)"
                        % (name, INPUT_PROTO, "; write every name out" if name.endswith("*") else ""))
    return problems


# The pages whose links to each other must hold.
PAGES = ("README.md", "bench/README.md", "docs/*.md")
LINK = re.compile(r"\]\(([^)\s]+)\)")


def broken_links():
    """The links of the pages that name no file of the repository."""
    found = []
    for pattern in PAGES:
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for target in LINK.findall(text):
                if re.match(r"[a-z]+:|#", target):
                    continue
                if not os.path.exists(os.path.join(os.path.dirname(path), target.split("#")[0])):
                    found.append("%s: a file for the link to %s" % (os.path.relpath(path, ROOT), target))
    return found


def main():
    sources = list(engine_sources())
    with open(os.path.join(ROOT, "docs", "settings.md"), encoding="utf-8") as f:
        settings_doc = f.read()
    with open(os.path.join(ROOT, "docs", "lua.md"), encoding="utf-8") as f:
        lua_doc = f.read()

    keys = settings_keys(sources)
    broken = check_scanner()
    names = lua_names(sources, broken)
    missing = []
    for key, path in sorted(keys.items()):
        if "`%s`" % key not in settings_doc:
            missing.append("docs/settings.md: the key %s (read in %s)" % (key, path))
    for name, path in names:
        if name.endswith("("):
            found = name in lua_doc
        else:
            found = re.search(r"(?<![A-Z0-9_])" + name + r"(?![A-Z0-9_])", lua_doc) is not None
        if not found:
            missing.append("docs/lua.md: %s (registered in %s)" % (name.rstrip("("), path))
    # The messages of the "@system" and "@render" sockets, by their schemas.
    for proto in ("engine/engine/proto/engine_ydf.proto", "engine/render/proto/render_script_ydf.proto"):
        with open(os.path.join(ROOT, proto), encoding="utf-8") as f:
            for message in re.findall(r"^message\s+(\w+)", f.read(), re.M):
                if "`%s`" % message not in lua_doc:
                    missing.append("docs/lua.md: the message %s (%s)" % (message, proto))
    # Every source type of the content tool has its section.
    with open(os.path.join(ROOT, "docs", "content.md"), encoding="utf-8") as f:
        content_doc = f.read()
    headings = [line for line in content_doc.splitlines() if line.startswith("#")]
    with open(os.path.join(ROOT, "tools", "qecontent_types.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                if not any(re.search(r"\." + fields[0] + r"\b", heading) for heading in headings):
                    missing.append("docs/content.md: a section on .%s sources" % fields[0])
    # Every input a trigger takes, by its name, where bindings are described.
    with open(os.path.join(ROOT, INPUT_PROTO), encoding="utf-8") as f:
        proto = f.read()
    inputs = trigger_inputs(proto)
    if len(inputs["key"]) < 100 or not all(inputs.values()):
        broken.append("%s: the trigger enumerations read as %s" % (INPUT_PROTO, {k: len(v) for k, v in inputs.items()}))
    section = re.search(r"^## \.input_binding .*?(?=^## )", content_doc, re.S | re.M)
    if not section:
        missing.append("docs/content.md: a section on .input_binding sources")
    else:
        missing += trigger_problems(section.group(0), inputs, proto)
    missing += broken_links()
    for line in missing:
        print("test_docs: missing from " + line)
    for line in broken:
        print("test_docs: the scan is broken: " + line)
    if broken or len(keys) < 50 or len(names) < 150:
        # The scan itself broke: a few keys or names can only mean that.
        print("test_docs: the scan found only %d settings keys and %d Lua names" % (len(keys), len(names)))
        return 1
    if missing:
        return 1
    print("test_docs: ok (%d settings keys, %d Lua names)" % (len(keys), len(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
