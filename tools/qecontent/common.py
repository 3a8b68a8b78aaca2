"""What the steps of the content tool share: where the tool lives, its fixed names and limits, the error
that names an input file, the 64-bit hash of names, and the number and enum helpers of several steps."""
import math
import os
import struct
import sys

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))   # tools/, which holds this package
REPO_DIR = os.path.dirname(TOOLS_DIR)
sys.path.insert(0, TOOLS_DIR)
from qehash import hash64  # noqa: E402,F401  (tools/qehash.py)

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


def counted(count, noun):
    """A count with its noun: "1 tile", "2 tiles"."""
    return "%d %s%s" % (count, noun, "" if count == 1 else "s")


# A number literal, as Lua and protobuf text write one.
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


def set_enum(message, field, name):
    """Sets an enum field by the name of its value."""
    enum_type = message.DESCRIPTOR.fields_by_name[field].enum_type
    setattr(message, field, enum_type.values_by_name[name].number)
