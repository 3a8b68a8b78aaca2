#!/usr/bin/python3
"""Turns compiled schemas into the engine's data description C++ code.

Input: a descriptor set written by `protoc --descriptor_set_out --include_imports`
and the names of the schema files (as protoc knows them) to generate. For each
schema file `x.proto` the generator writes `x.h` (one record per message, one
enumeration per enum, the extern descriptors) and `x.cpp` (the static field,
message and enum descriptors, layout checks and the registration table).

Layout of a record (the runtime loader and saver rely on exactly this):
  - scalars in place at their natural width and alignment;
  - a string is a pointer to NUL-terminated text;
  - bytes are {uint8_t* m_Data; uint32_t m_Count} (16 bytes);
  - a repeated field is {T* m_Elements; uint32_t m_Count} (16 bytes);
  - a sub-message is stored inline, or by pointer when its type is declared
    later in the same file (or is the message itself) and can reach back to
    the message that holds it: that breaks every cycle of inline storage;
  - the members of a oneof share one union, followed by the selector byte
    that holds the low 8 bits of the number of the member that is set.
The record of a message with no fields is one byte, as C++ makes it.

Only the first edition of the schema language is accepted, with the types the
runtime supports, unpacked repeated scalars and no repeated bytes.
"""
import argparse
import math
import os
import struct
import sys

from google.protobuf import descriptor_pb2
from google.protobuf.message import DecodeError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from qehash import hash64  # noqa: E402  (tools/qehash.py)

FDP = descriptor_pb2.FieldDescriptorProto

MAX_FIELDS = 128
MAX_FIELD_NUMBER = (1 << 22) - 1

# Runtime type numbers equal the schema compiler's; the supported ones map to
# (C++ type, width/alignment, descriptor constant).
SCALARS = {
    FDP.TYPE_DOUBLE: ("double", 8, "TYPE_DOUBLE"),
    FDP.TYPE_FLOAT: ("float", 4, "TYPE_FLOAT"),
    FDP.TYPE_INT64: ("int64_t", 8, "TYPE_INT64"),
    FDP.TYPE_UINT64: ("uint64_t", 8, "TYPE_UINT64"),
    FDP.TYPE_INT32: ("int32_t", 4, "TYPE_INT32"),
    FDP.TYPE_BOOL: ("bool", 1, "TYPE_BOOL"),
    FDP.TYPE_UINT32: ("uint32_t", 4, "TYPE_UINT32"),
    FDP.TYPE_ENUM: (None, 4, "TYPE_ENUM"),
}
TYPE_NAMES = {
    FDP.TYPE_STRING: "TYPE_STRING",
    FDP.TYPE_MESSAGE: "TYPE_MESSAGE",
    FDP.TYPE_BYTES: "TYPE_BYTES",
}
LABEL_NAMES = {
    FDP.LABEL_OPTIONAL: "LABEL_OPTIONAL",
    FDP.LABEL_REQUIRED: "LABEL_REQUIRED",
    FDP.LABEL_REPEATED: "LABEL_REPEATED",
}


class SchemaError(Exception):
    pass


def camel(name):
    """lower_snake (or mixed) schema name -> CamelCase C++ name."""
    parts = [p for p in name.split("_") if p]
    return "".join(p[0].upper() + p[1:] for p in parts)


def namespace_of(file):
    if not file.package:
        raise SchemaError("%s: a schema needs a package: it names the C++ namespace" % file.name)
    return "qe" + "".join(camel(p) for p in file.package.split(".")) + "YDF"


def is_identifier(name):
    return bool(name) and (name[0].isalpha() or name[0] == "_") and all(c.isalnum() or c == "_" for c in name) \
        and name.isascii()


def check_unique(names, where, what):
    """`names` is a list of (C++ name, schema name) of one C++ scope; two
    schema names that make one C++ name would only fail when the generated
    code is compiled. `what` names the kinds, plural."""
    seen = {}
    for cpp, schema_name in names:
        if not is_identifier(cpp):
            raise SchemaError("%s: \"%s\" makes no C++ name" % (where, schema_name))
        if cpp in seen:
            raise SchemaError("%s: %s \"%s\" and \"%s\" both become %s"
                              % (where, what, seen[cpp], schema_name, cpp))
        seen[cpp] = schema_name


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def c_string(data):
    """C string literal for bytes; octal escapes keep following digits safe."""
    out = ['"']
    for b in data:
        c = chr(b)
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif 32 <= b < 127 and c != "?":
            out.append(c)
        else:
            out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def unescape_c(text):
    """Bytes of a default value as the schema compiler escapes it."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "r": 13, "t": 9, "a": 7, "b": 8, "f": 12, "v": 11,
              "\\": 92, "'": 39, '"': 34, "?": 63}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        i += 1
        c = text[i]
        if c in simple:
            out.append(simple[c])
            i += 1
        elif c in "01234567":
            j = i
            while j < len(text) and j < i + 3 and text[j] in "01234567":
                j += 1
            out.append(int(text[i:j], 8) & 0xFF)
            i = j
        elif c in "xX":
            j = i + 1
            while j < len(text) and j < i + 3 and text[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(text[i + 1:j], 16))
            i = j
        else:
            raise SchemaError("unknown escape \\%s in a default value" % c)
    return bytes(out)


def float_literal(text, is_double):
    suffix = "" if is_double else "f"
    value = float(text)
    if math.isnan(value):
        return "__builtin_nan(\"\")" if is_double else "__builtin_nanf(\"\")"
    if math.isinf(value):
        inf = "__builtin_inf()" if is_double else "__builtin_inff()"
        return inf if value > 0 else "-" + inf
    return repr(value) + suffix if ("e" in repr(value) or "." in repr(value)) else repr(value) + ".0" + suffix


class Enum:
    def __init__(self, file, proto):
        self.file = file
        self.proto = proto
        self.name = proto.name
        self.cpp_name = camel(proto.name)

    def qualified(self):
        return "%s::%s" % (namespace_of(self.file), self.cpp_name)

    def value_of(self, name):
        for v in self.proto.value:
            if v.name == name:
                return v.number
        raise SchemaError("%s has no enumerator %s" % (self.name, name))


class Field:
    pass


class Message:
    def __init__(self, file, proto, index):
        self.file = file
        self.proto = proto
        self.index = index            # position in its file
        self.name = proto.name
        self.cpp_name = camel(proto.name)
        self.laid_out = False
        self.in_progress = False

    def qualified(self):
        return "%s::%s" % (namespace_of(self.file), self.cpp_name)


class Schema:
    def __init__(self, descriptor_set):
        self.files = {f.name: f for f in descriptor_set.file}
        self.messages = {}   # ".package.name" -> Message
        self.enums = {}      # ".package.name" -> Enum
        for f in descriptor_set.file:
            prefix = "." + f.package if f.package else ""
            for i, m in enumerate(f.message_type):
                self.messages[prefix + "." + m.name] = Message(f, m, i)
            for e in f.enum_type:
                self.enums[prefix + "." + e.name] = Enum(f, e)
        self._reach = {}

    # The message or enum a field names; nested and unknown types have no record.
    def message_of(self, type_name, where):
        if type_name not in self.messages:
            raise SchemaError("%s: message type %s is not supported; declare it at file level" % (where, type_name.lstrip(".")))
        return self.messages[type_name]

    def enum_of(self, type_name, where):
        if type_name not in self.enums:
            raise SchemaError("%s: enum type %s is not supported; declare it at file level" % (where, type_name.lstrip(".")))
        return self.enums[type_name]

    # Types that a message reaches through message fields of any label.
    def reach(self, message):
        key = id(message)
        if key in self._reach:
            return self._reach[key]
        seen = set()
        stack = [message]
        while stack:
            m = stack.pop()
            for f in m.proto.field:
                if f.type == FDP.TYPE_MESSAGE:
                    target = self.message_of(f.type_name, "%s: %s.%s" % (m.file.name, m.name, f.name))
                    if id(target) not in seen:
                        seen.add(id(target))
                        stack.append(target)
        self._reach[key] = seen
        return seen

    def check_file(self, f):
        if f.syntax not in ("", "proto2"):
            raise SchemaError("%s: only the first edition of the schema language is supported" % f.name)
        namespace_of(f)
        self.check_names(f)
        for m in f.message_type:
            if m.nested_type or m.enum_type:
                raise SchemaError("%s: %s: nested types are not supported; declare them at file level" % (f.name, m.name))
            if m.extension or m.extension_range:
                raise SchemaError("%s: %s: extensions are not supported" % (f.name, m.name))
            if len(m.field) > MAX_FIELDS:
                raise SchemaError("%s: %s has %d fields, at most %d are supported" % (f.name, m.name, len(m.field), MAX_FIELDS))
            selectors = {}
            for fd in m.field:
                where = "%s: %s.%s" % (f.name, m.name, fd.name)
                if fd.number > MAX_FIELD_NUMBER:
                    raise SchemaError("%s: field number %d is too large" % (where, fd.number))
                if fd.type not in SCALARS and fd.type not in TYPE_NAMES:
                    raise SchemaError("%s: type %s is not supported" % (where, FDP.Type.Name(fd.type)))
                if fd.label == FDP.LABEL_REPEATED and fd.type == FDP.TYPE_BYTES:
                    raise SchemaError("%s: repeated bytes are not supported" % where)
                if fd.options.packed:
                    raise SchemaError("%s: packed repeated fields are not supported" % where)
                if fd.HasField("oneof_index") and not fd.proto3_optional:
                    sel = fd.number & 0xFF
                    if sel == 0:
                        raise SchemaError("%s: a oneof member's number must not be a multiple of 256" % where)
                    if (fd.oneof_index, sel) in selectors:
                        raise SchemaError("%s: shares the low 8 bits of its number with %s" % (where, selectors[(fd.oneof_index, sel)]))
                    selectors[(fd.oneof_index, sel)] = fd.name

    # The generated code names every type, enumerator and member after its
    # schema name; the schema compiler accepts names that map to one C++ name.
    def check_names(self, f):
        # Records, enumerations and enumerators share the package's namespace,
        # also with the other schema files of the package.
        scope = []
        for other in self.files.values():
            if other.package != f.package:
                continue
            scope += [(camel(m.name), m.name) for m in other.message_type]
            scope += [(camel(e.name), e.name) for e in other.enum_type]
            scope += [(v.name, v.name) for e in other.enum_type for v in e.value]
        check_unique(scope, "%s: package %s" % (f.name, f.package), "types or enumerators")
        for m in f.message_type:
            where = "%s: %s" % (f.name, m.name)
            # Every field: its member, and the name of its default's constant.
            check_unique([("m_" + camel(fd.name), fd.name) for fd in m.field], where, "fields")
            # The record's own members: plain fields, oneof groups, the descriptor.
            members = [("m_" + camel(fd.name), fd.name) for fd in m.field
                       if not fd.HasField("oneof_index") or fd.proto3_optional]
            members += [("m_" + camel(o.name), o.name) for o in m.oneof_decl]
            members.append(("m_YDFDescriptor", "(the descriptor member)"))
            check_unique(members, where, "fields or oneofs")
            # A oneof group's struct holds its members and the selector byte.
            for k, o in enumerate(m.oneof_decl):
                group = [("m_" + camel(fd.name), fd.name) for fd in m.field
                         if fd.HasField("oneof_index") and fd.oneof_index == k]
                group.append(("m_Selected", "(the oneof selector)"))
                check_unique(group, "%s.%s" % (where, o.name), "oneof members")

    # Record layout, computed for every message that is stored inline somewhere.
    def layout(self, message):
        if message.laid_out:
            return
        if message.in_progress:
            raise SchemaError("%s: inline storage cycle" % message.name)
        message.in_progress = True
        proto = message.proto
        fields = []
        for fd in proto.field:
            f = Field()
            f.proto = fd
            f.name = fd.name
            f.member = "m_" + camel(fd.name)
            f.repeated = fd.label == FDP.LABEL_REPEATED
            f.oneof = fd.oneof_index + 1 if fd.HasField("oneof_index") else 0
            f.inline = True
            f.sub = None
            f.enum = None
            where = "%s: %s.%s" % (message.file.name, message.name, fd.name)
            if fd.type == FDP.TYPE_MESSAGE:
                f.sub = self.message_of(fd.type_name, where)
                if not f.repeated and id(message) in self.reach(f.sub):
                    later = f.sub.file is message.file and f.sub.index >= message.index
                    if later:
                        f.inline = False
            if fd.type == FDP.TYPE_ENUM:
                f.enum = self.enum_of(fd.type_name, where)
            # C++ element type and storage size/alignment.
            if fd.type in SCALARS:
                ctype, width, _ = SCALARS[fd.type]
                if fd.type == FDP.TYPE_ENUM:
                    ctype = f.enum.qualified()
                elem, size, align = ctype, width, width
            elif fd.type == FDP.TYPE_STRING:
                elem, size, align = "const char*", 8, 8
            elif fd.type == FDP.TYPE_BYTES:
                elem, size, align = "qeYDF::Bytes", 16, 8
            else:
                elem = f.sub.qualified()
                if f.repeated or not f.inline:
                    size, align = 8, 8
                else:
                    self.layout(f.sub)
                    size, align = f.sub.size, f.sub.align
            if f.repeated:
                f.ctype = "qeYDF::Repeated<%s>" % elem
                size, align = 16, 8
            elif fd.type == FDP.TYPE_MESSAGE and not f.inline:
                f.ctype = elem + "*"
            else:
                f.ctype = elem
            f.size, f.align = size, align
            fields.append(f)

        # Place fields; a oneof group sits where its first member is declared.
        offset = 0
        max_align = 1
        groups = {}
        order = []   # ("field", f) or ("group", index)
        for f in fields:
            if f.oneof:
                if f.oneof not in groups:
                    groups[f.oneof] = []
                    order.append(("group", f.oneof))
                groups[f.oneof].append(f)
            else:
                order.append(("field", f))
        oneof_offsets = {}
        for kind, item in order:
            if kind == "field":
                offset = align_up(offset, item.align)
                item.offset = offset
                offset += item.size
                max_align = max(max_align, item.align)
            else:
                members = groups[item]
                union_size = max(m.size for m in members)
                union_align = max(m.align for m in members)
                union_size = align_up(union_size, union_align)
                offset = align_up(offset, union_align)
                for m in members:
                    m.offset = offset
                oneof_offsets[item] = offset + union_size
                offset = align_up(offset + union_size + 1, union_align)
                max_align = max(max_align, union_align)
        size = align_up(offset, max_align) if offset else 1
        message.fields = fields
        message.order = order
        message.groups = groups
        message.oneof_count = len(proto.oneof_decl)
        for k in range(1, message.oneof_count + 1):
            if k not in oneof_offsets:
                raise SchemaError("%s: oneof %s has no members" % (message.name, proto.oneof_decl[k - 1].name))
        message.oneof_offsets = [oneof_offsets[k] for k in range(1, message.oneof_count + 1)]
        message.size = size
        message.align = max_align
        message.has_pointer = any(not f.inline for f in fields)
        message.laid_out = True
        message.in_progress = False

    # Order in which records must be defined: inline members first.
    def definition_order(self, messages):
        done = set()
        out = []
        local = {id(m) for m in messages}

        def visit(m):
            if id(m) in done:
                return
            done.add(id(m))
            for f in m.fields:
                if f.sub is not None and f.inline and not f.repeated and id(f.sub) in local:
                    visit(f.sub)
            out.append(m)

        for m in messages:
            visit(m)
        return out


def default_literal(schema, message, f):
    """(declaration, pointer expression) for a field's default, or (None, "0")."""
    fd = f.proto
    if not fd.HasField("default_value"):
        return None, "0"
    text = fd.default_value
    name = "%s_%s_DEFAULT" % (message.cpp_name, camel(fd.name))
    t = fd.type
    if t == FDP.TYPE_STRING:
        return None, c_string(text.encode("utf-8"))
    if t == FDP.TYPE_BYTES:
        return None, c_string(unescape_c(text))
    if t == FDP.TYPE_DOUBLE:
        return "static const double %s = %s;" % (name, float_literal(text, True)), "&" + name
    if t == FDP.TYPE_FLOAT:
        return "static const float %s = %s;" % (name, float_literal(text, False)), "&" + name
    if t == FDP.TYPE_BOOL:
        return "static const uint8_t %s = %d;" % (name, 1 if text == "true" else 0), "&" + name
    if t == FDP.TYPE_ENUM:
        value = f.enum.value_of(text)
        return "static const int32_t %s = %d;" % (name, value), "&" + name
    if t == FDP.TYPE_INT32:
        return "static const int32_t %s = %s;" % (name, int_literal(int(text), 32, True)), "&" + name
    if t == FDP.TYPE_UINT32:
        return "static const uint32_t %s = %du;" % (name, int(text)), "&" + name
    if t == FDP.TYPE_INT64:
        return "static const int64_t %s = %s;" % (name, int_literal(int(text), 64, True)), "&" + name
    if t == FDP.TYPE_UINT64:
        return "static const uint64_t %s = %dull;" % (name, int(text)), "&" + name
    raise SchemaError("%s.%s: a default of this type is not supported" % (message.name, fd.name))


def int_literal(value, bits, signed):
    if signed and value == -(1 << (bits - 1)):
        return "(-%d%s - 1)" % ((1 << (bits - 1)) - 1, "ll" if bits == 64 else "")
    return "%d%s" % (value, "ll" if bits == 64 else "")


def type_constant(fd):
    if fd.type in SCALARS:
        return "qeYDF::" + SCALARS[fd.type][2]
    return "qeYDF::" + TYPE_NAMES[fd.type]


def base_name(file_name):
    return os.path.splitext(os.path.basename(file_name))[0]


def generate(schema, file_name, out_dir):
    f = schema.files.get(file_name)
    if f is None:
        raise SchemaError("%s is not in the descriptor set" % file_name)
    schema.check_file(f)
    prefix = "." + f.package
    messages = [schema.messages[prefix + "." + m.name] for m in f.message_type]
    enums = [schema.enums[prefix + "." + e.name] for e in f.enum_type]
    for m in messages:
        schema.layout(m)
    namespace = namespace_of(f)
    base = base_name(file_name)
    source = os.path.basename(file_name)

    # Header.
    h = []
    h.append("// Generated by tools/ydfgen from %s; do not edit." % source)
    h.append("#pragma once")
    h.append("#include <stdint.h>")
    h.append("#include <qesdk/ydf/ydf.h>")
    for dep in f.dependency:
        h.append('#include "%s.h"' % base_name(dep))
    h.append("")
    h.append("namespace %s" % namespace)
    h.append("{")
    for e in enums:
        h.append("    enum %s : int32_t" % e.cpp_name)
        h.append("    {")
        for v in e.proto.value:
            h.append("        %s = %d," % (v.name, v.number))
        h.append("    };")
        h.append("")
    for m in messages:
        h.append("    struct %s;" % m.cpp_name)
    h.append("")
    for e in enums:
        h.append("    extern const qeYDF::EnumDescriptor %s_DESCRIPTOR;" % e.cpp_name)
    for m in messages:
        h.append("    extern qeYDF::MessageDescriptor %s_DESCRIPTOR;" % m.cpp_name)
    h.append("")
    for m in schema.definition_order(messages):
        h.append("    struct %s" % m.cpp_name)
        h.append("    {")
        for kind, item in m.order:
            if kind == "field":
                h.append("        %s %s;" % (item.ctype, item.member))
            else:
                decl = m.proto.oneof_decl[item - 1]
                h.append("        struct")
                h.append("        {")
                h.append("            union")
                h.append("            {")
                for member in m.groups[item]:
                    h.append("                %s %s;" % (member.ctype, member.member))
                h.append("            };")
                h.append("            uint8_t m_Selected;   // low 8 bits of the set member's number, 0 when none")
                h.append("        } m_%s;" % camel(decl.name))
        h.append("")
        h.append("        static constexpr qeYDF::MessageDescriptor* m_YDFDescriptor = &%s_DESCRIPTOR;" % m.cpp_name)
        h.append("    };")
        h.append("")
    h.append("}")
    h.append("")

    # Descriptors.
    c = []
    c.append("// Generated by tools/ydfgen from %s; do not edit." % source)
    c.append('#include "%s.h"' % base)
    c.append("#include <stddef.h>")
    c.append("")
    c.append("namespace %s" % namespace)
    c.append("{")
    for e in enums:
        c.append("    static const qeYDF::EnumValueDescriptor %s_VALUES[] =" % e.cpp_name)
        c.append("    {")
        for v in e.proto.value:
            c.append('        {"%s", %d},' % (v.name, v.number))
        c.append("    };")
        c.append('    const qeYDF::EnumDescriptor %s_DESCRIPTOR = {1, 0, "%s", %s_VALUES, %d};'
                 % (e.cpp_name, e.name, e.cpp_name, len(e.proto.value)))
        c.append("")
    for m in messages:
        defaults = []
        rows = []
        for fl in m.fields:
            fd = fl.proto
            decl, pointer = default_literal(schema, m, fl)
            if decl:
                defaults.append("    " + decl)
            sub = "&%s_DESCRIPTOR" % fl.sub.qualified() if fl.sub is not None else "0"
            rows.append('        {"%s", %d, %s, qeYDF::%s, %s, %d, %s, %d, %d},'
                        % (fd.name, fd.number, type_constant(fd), LABEL_NAMES[fd.label], sub,
                           fl.offset, pointer, fl.oneof, 1 if fl.inline else 0))
        c.extend(defaults)
        if rows:
            c.append("    static const qeYDF::FieldDescriptor %s_FIELDS[] =" % m.cpp_name)
            c.append("    {")
            c.extend(rows)
            c.append("    };")
        if m.oneof_offsets:
            c.append("    static const uint32_t %s_ONEOF_OFFSETS[] = {%s};"
                     % (m.cpp_name, ", ".join(str(o) for o in m.oneof_offsets)))
        c.append('    qeYDF::MessageDescriptor %s_DESCRIPTOR = {1, 0, "%s", 0x%016xull, %d, %s, %d, %s, %d, %d, 0};'
                 % (m.cpp_name, m.name, hash64(m.name.encode("utf-8")), m.size,
                    "%s_FIELDS" % m.cpp_name if rows else "0", len(m.fields),
                    "%s_ONEOF_OFFSETS" % m.cpp_name if m.oneof_offsets else "0",
                    m.oneof_count, 1 if m.has_pointer else 0))
        # The runtime walks records by the descriptor's numbers; the compiler
        # must agree with every one of them.
        c.append('    static_assert(sizeof(%s) == %d, "%s: record size");' % (m.cpp_name, m.size, m.name))
        for kind, item in m.order:
            if kind == "field":
                c.append('    static_assert(offsetof(%s, %s) == %d, "%s.%s: offset");'
                         % (m.cpp_name, item.member, item.offset, m.name, item.name))
            else:
                group = "m_" + camel(m.proto.oneof_decl[item - 1].name)
                for member in m.groups[item]:
                    c.append('    static_assert(offsetof(%s, %s.%s) == %d, "%s.%s: offset");'
                             % (m.cpp_name, group, member.member, member.offset, m.name, member.name))
                c.append('    static_assert(offsetof(%s, %s.m_Selected) == %d, "%s: oneof selector offset");'
                         % (m.cpp_name, group, m.oneof_offsets[item - 1], m.name))
        c.append("")
    c.append("}")
    c.append("")
    if messages:
        c.append("// Linked into the registration list before main, in schema order.")
        c.append("static qeYDF::MessageDescriptor* const g_Descriptors[] =")
        c.append("{")
        for m in messages:
            c.append("    &%s::%s_DESCRIPTOR," % (namespace, m.cpp_name))
        c.append("};")
        c.append("[[maybe_unused]] static void* g_Registrar = qeYDF::InternalRegisterDescriptors(&g_Registrar, g_Descriptors, %d);"
                 % len(messages))
        c.append("")

    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, base + ".h"), "\n".join(h))
    write_if_changed(os.path.join(out_dir, base + ".cpp"), "\n".join(c))


def write_if_changed(path, text):
    try:
        with open(path, "r", encoding="utf-8") as fh:
            if fh.read() == text:
                os.utime(path)
                return
    except OSError:
        pass
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--descriptor-set", required=True, help="output of protoc --descriptor_set_out --include_imports")
    parser.add_argument("--out-dir", required=True, help="folder for the generated .h and .cpp files")
    parser.add_argument("files", nargs="+", help="schema files to generate, as named in the descriptor set")
    args = parser.parse_args(argv)
    descriptor_set = descriptor_pb2.FileDescriptorSet()
    try:
        with open(args.descriptor_set, "rb") as fh:
            descriptor_set.ParseFromString(fh.read())
    except (OSError, DecodeError) as error:
        sys.stderr.write("ydfgen: error: %s: cannot read the descriptor set: %s\n" % (args.descriptor_set, error))
        return 1
    try:
        schema = Schema(descriptor_set)
        for name in args.files:
            generate(schema, name, args.out_dir)
    except SchemaError as error:
        sys.stderr.write("ydfgen: error: %s\n" % error)
        return 1
    except OSError as error:
        sys.stderr.write("ydfgen: error: cannot write the generated code: %s\n" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
