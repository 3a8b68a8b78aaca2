"""The type table (tools/qecontent_types.txt): which source extensions compile into which message, and the
schemas, compiled with protoc, that give each type its message class."""
import os
import subprocess
import tempfile

from .common import REPO_DIR, ContentError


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
