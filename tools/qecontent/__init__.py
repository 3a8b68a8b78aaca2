"""The content tool: compiles a game folder of text sources into the engine's resources.

Run it as tools/qecontent.py SOURCE_DIR OUTPUT [options] (or, from tools/, as python3 -m qecontent); cli
says what it does and takes. One module for each step, each using only common and the steps listed above it:

  common     the tool's place, fixed names and limits, ContentError, name hashes, number and enum helpers
  typetable  the type table (qecontent_types.txt) and the schemas it names, compiled with protoc
  sources    the source files and the resources embedded in another file
  lua        Lua sources: syntax check, required modules, go.property declarations
  prototext  protobuf text sources, and walking the fields of compiled messages
  shaders    shader programs from GLSL stages, with their reflection
  textures   PNG decoding, texturec, the tile pictures of tile sources
  project    the project file (game.project)
  build      the build, which uses all of the above, and its steps that need the whole build
  output     writing the compiled folder and the embedded archive source
  cli        the command line (main)
"""
from .common import ContentError
from .typetable import ResourceType, load_schemas, read_types

__all__ = ["ContentError", "ResourceType", "load_schemas", "read_types"]
