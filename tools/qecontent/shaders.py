"""Shader programs: the GLSL stages (.vp, .fp, .cp) of a program in one shader description, with the
reflection of their uniform blocks, textures, storage buffers, inputs and outputs (std140 layout)."""
import re

from .common import UINT32_MAX, ContentError, hash64, set_enum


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
