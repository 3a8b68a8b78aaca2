"""Messages written in protobuf text: hash("name") and float lists rewritten before parsing, the float range
checked after; the lines of a field's entries (for messages that name a line); and walking a compiled
message's fields: its strings (resource paths), the names found by hash, the animations it names."""
import math
import re
import struct

from .common import NUMBER, ContentError, hash64, number_value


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


def past_comment_or_string(text, i):
    """The index just past the comment (up to its line end) or the quoted string that starts at i in
    protobuf text, or i when neither starts there."""
    c = text[i]
    if c == "#":
        end = text.find("\n", i)
        return len(text) if end < 0 else end
    if c in "\"'":
        i += 1
        while i < len(text) and text[i] not in (c, "\n"):
            i += 2 if text[i] == "\\" else 1
        return i + 1
    return i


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
        skipped = past_comment_or_string(text, i)
        if skipped != i:
            i = skipped
            continue
        if c == "\n":
            number += 1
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


FIELD_PATH_STEP = re.compile(r"^(\w+)(?:\[(\d+)\])?$")


def message_line(text, path):
    """The line where the message that a field path of the schema's initialisation errors names starts in
    protobuf text ("models[0].meshes[1]": the second `meshes` entry of the first `models` entry, written as
    `meshes {` or as an element of `meshes: [...]`; a step without an index takes the first entry); 1 for
    the empty path (the whole text); None when the text holds no such entry."""
    if not path:
        return 1
    wanted = []
    for step in path.split("."):
        found = FIELD_PATH_STEP.match(step)
        if not found:
            return None   # an extension or a map key: not looked for
        wanted.append((found.group(1), int(found.group(2) or 0)))
    # One frame per open entry: the (name, index) steps that lead to it, how many entries of each name it
    # has met, and the name of the list of entries ("name: [") the scan is in.
    frames = [{"steps": [], "counts": {}, "list": None}]
    pending = None        # (name, index, line) of the field name last read at the scan's depth
    previous = ""         # the last character read that is not blank
    number = 1
    i = 0
    while i < len(text):
        c = text[i]
        frame = frames[-1]
        skipped = past_comment_or_string(text, i)
        if skipped != i:
            if c != "#":
                previous = c
            i = skipped
            continue
        if c == "\n":
            number += 1
        elif c == "[" and pending:
            frame["counts"][pending[0]] -= 1   # each element of the list is an entry of its own
            frame["list"] = pending[0]
            pending = None
        elif c == "]":
            frame["list"] = None
        elif c in "{<":
            if frame["list"]:
                name = frame["list"]
                entry = (name, frame["counts"].get(name, 0), number)
                frame["counts"][name] = entry[1] + 1
            else:
                entry = pending or (None, 0, number)
            pending = None
            steps = frame["steps"] + [entry[:2]]
            if steps == wanted:
                return entry[2]
            frames.append({"steps": steps, "counts": {}, "list": None})
        elif c in "}>":
            if len(frames) > 1:
                frames.pop()
            pending = None
        elif (c.isalpha() or c == "_") and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] in "_.")):
            end = i
            while end < len(text) and (text[end].isalnum() or text[end] == "_"):
                end += 1
            if previous not in (":", "-") and not frame["list"]:   # a field's name, not a value
                name = text[i:end]
                index = frame["counts"].get(name, 0)
                frame["counts"][name] = index + 1
                pending = (name, index, number)
            previous = text[end - 1]
            i = end
            continue
        if not c.isspace():
            previous = c
        i += 1
    return None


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
