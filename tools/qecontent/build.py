"""The build: collects the sources, compiles each by its type with the other modules, and holds the steps
that need the whole build: embedded components and instances, texture set and tile source completion,
animation, emitter, GUI node colour and font layer checks, the finishing of every message (shader programs, paths,
hashed names) and the check of the paths the messages name."""
import difflib
import fnmatch
import os
import re
import shutil
import struct
import sys
import tempfile

from .common import LUA_MESSAGE, MAX_TILES, NOT_PATHS, SHADER_STAGES, UINT32_MAX, ContentError, counted, hash64
from .lua import compile_lua
from .project import compile_project
from .prototext import (ANIMATION_NAMES, HASH_CALL, NAMED_BY_HASH, compile_text, copy_fields, entry_lines,
                        get_string, message_line, messages_of, set_string, string_fields)
from .shaders import build_program
from .sources import EmbeddedSource, collect_sources, replace_ext
from .textures import (MAX_PICTURE_SIDE, TILE_MARGIN, compile_png, decode_png, png_size, texture_of, tile_columns,
                       tile_corners, tile_picture)
from .typetable import COPIED, default_proto_path, find_proto, load_schemas, read_types


class Build:
    max_picture_side = MAX_PICTURE_SIDE   # the bound of the pictures made for tile sources (tests lower it)

    def __init__(self, args):
        self.args = args
        self.types = read_types(args.types)
        self.proto_dirs = [d for d in (args.proto_path.split(":") if args.proto_path else default_proto_path()) if d]
        self.files = {}       # resource path -> Source
        self.outputs = {}     # resource path -> bytes
        self.projects = {}    # resource path -> bytes (written beside an archive)
        self.warnings = 0
        self.references = []  # (source, string) of every compiled message
        self.project_values = set()   # every value of the project files, rewritten
        self.tile_sheets = {}  # resource path -> decoded picture, of the pictures tile sources are cut from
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

    def rewrite_project_value(self, text):
        """rewrite, for a value of a project file: kept, as the engine may load what it names."""
        compiled = self.rewrite(text)
        self.project_values.add(compiled)
        return compiled

    def compile_pictures(self, pictures):
        """The texturec of each picture, once every message is compiled. A picture that tile sources are cut
        from (self.tile_sheets, decoded once) draws from pictures of their own: its own texturec is written
        only where a compiled message or the project file names it, since nothing at run time can load a
        texture that no compiled resource names. Every other picture is written, named or not."""
        rtype = self.texture_type()
        named = {text for _, text in self.references} | self.project_values
        for source in pictures:
            path = replace_ext(source.resource_path, "texturec")
            decoded = self.tile_sheets.pop(source.resource_path, None)
            straight = self.straight_alpha(source.resource_path)
            if decoded is None:
                self.add_output(path, compile_png(source, rtype, straight), source)
            elif path in named:
                self.add_output(path, texture_of(rtype, *decoded, straight), source)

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
        pictures = []
        with tempfile.TemporaryDirectory() as scratch:
            for path in sorted(self.files):
                source = self.files[path]
                ext = source.ext
                if ext in SHADER_STAGES:
                    if ext == "cp":
                        programs[replace_ext(path, "spc")] = ([(source, SHADER_STAGES[ext])], {"compute_program": path})
                    continue
                if ext == "project":
                    data = compile_project(source, self.rewrite_project_value)
                    self.projects[replace_ext(path, "projectc")] = data
                    continue
                if ext == "png" and self.texture_type():
                    pictures.append(source)   # once the messages tell which are named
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
        self.compile_pictures(pictures)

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
            elif rtype.message == "game_system.font_map":
                self.check_font_layers(source, message)
            elif rtype.message == "game_system.sprite_desc":
                self.check_sprite_tile_set(source, message)
            elif rtype.message == "rig.mesh_set":
                self.check_mesh_indices(source, message)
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
            # An entry's own fields are checked here: once expanded, a missing id or data would pass as "".
            missing = [name for name in message.FindInitializationErrors() if name.startswith(field + "[")]
            if missing:
                entry = missing[0].partition(".")[0] + "."
                raise ContentError(self.field_owner_at(source, message, missing[0]), "required fields missing: %s"
                                   % ", ".join(name for name in missing if name.startswith(entry)))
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
            raise ContentError(where, "tex_coords holds %s, not 8 for each frame"
                               % counted(len(message.tex_coords) // 4, "number"))
        if tiled:
            self.complete_tiles(source, message, picture, size)
        frames = len(message.tex_coords) // 32
        if not message.frame_indices and not message.image_name_hashes:
            message.frame_indices.extend(range(frames))
        if not message.page_indices:
            message.page_indices.extend([0] * frames)
        for frame in message.frame_indices:
            if frame >= frames:
                raise ContentError(where, "frame_indices names frame %d, but tex_coords holds %s"
                                   % (frame, counted(frames, "frame")))
        for animation in message.animations:
            if animation.end <= animation.start:
                raise ContentError(where, "animation '%s' has no frames (start %d, end %d: end is one past the last "
                                   "frame)" % (animation.id, animation.start, animation.end))
            if animation.end > len(message.frame_indices):
                raise ContentError(where, "animation '%s' runs to frame %d, but the set has %s"
                                   % (animation.id, animation.end - 1, counted(len(message.frame_indices), "frame")))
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
        sampling at a tile's edge never reaches the next tile, laid out within max_picture_side (see
        tile_columns). Where no such picture fits, the frames are the tiles in the picture as it is (warned)
        if that fits, else the set is refused."""
        def where(*fields):
            """The line of the first of the fields the text writes."""
            text = source.read_text()
            lines = [line for field in fields for line in entry_lines(text, field)[:1]]
            return source.at(lines[0] if lines else 1)

        if message.tex_coords:
            frames = len(message.tex_coords) // 32
            held = "tex_coords holds %s" % counted(frames, "frame")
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
        rtype = self.texture_type()
        placed = rtype and tile_columns(count, columns, message.tile_width, message.tile_height,
                                        self.max_picture_side)
        if placed:
            if picture.resource_path not in self.tile_sheets:
                self.tile_sheets[picture.resource_path] = decode_png(picture.read_bytes(), picture.shown_path)
            width, height, pixels = tile_picture(self.tile_sheets[picture.resource_path], message.tile_width,
                                                 message.tile_height, columns, count, placed)
            texture = source.resource_path.rsplit(".", 1)[0] + "_generated_tiles.texturec"
            self.add_output(texture, texture_of(rtype, width, height, pixels,
                                                self.straight_alpha(picture.resource_path)), source)
            message.texture, message.width, message.height = texture, width, height
            message.tex_coords = tile_corners(count, min(placed, count), message.tile_width, message.tile_height,
                                              TILE_MARGIN, (width, height))
            return
        if rtype:   # no layout with margins fits: the picture as it is, where it fits
            bound = self.max_picture_side
            held = "%s of %d x %d, %s a %d-pixel margin, %s no picture within %d x %d" % (
                counted(count, "tile"), message.tile_width, message.tile_height, "with" if count == 1 else "each with",
                TILE_MARGIN, "fits" if count == 1 else "fit", bound, bound)
            if max(size) > bound:
                raise ContentError(where("tile_width"), "the picture '%s' is %d x %d, larger than %d x %d, and its %s"
                                   % (message.texture, size[0], size[1], bound, bound, held))
            self.warn(where("tile_width"), "draws from the picture '%s' as it is, without margins (a tile may show "
                      "its neighbour's colours at its border): its %s" % (message.texture, held))
        # Without a texture type no picture is compiled: the frames stay in the picture as it is.
        message.tex_coords = tile_corners(count, columns, message.tile_width, message.tile_height, 0, size)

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

    def check_font_layers(self, source, message):
        """Warns where a font sets an outline or a shadow that its layer_mask leaves undrawn: the engine
        draws a glyph's outline only with 2 in layer_mask and its shadow only with 4 (1 is the face). The
        font compiles as written."""
        text = source.read_text()

        def line_of(*fields):
            lines = [line for field in fields for line in entry_lines(text, field)[:1]]
            return min(lines) if lines else 1

        mask = message.layer_mask
        if message.outline_width > 0 and not mask & 2:
            self.warn(source.at(line_of("outline_width")),
                      "outline_width is %g, but layer_mask (%d) lacks 2 (outline), so no outline is drawn: add 2 "
                      "to layer_mask" % (message.outline_width, mask))
        shadow = [field for field in ("shadow_x", "shadow_y", "shadow_blur") if getattr(message, field)]
        if shadow and not mask & 4:
            self.warn(source.at(line_of(*shadow)),
                      "a shadow is set (%s), but layer_mask (%d) lacks 4 (shadow), so no shadow is drawn: add 4 to "
                      "layer_mask" % (", ".join(shadow), mask))

    def check_sprite_tile_set(self, source, message):
        """Warns about a sprite's tile_set: the engine never loads it (a sprite draws the texture sets its
        textures name), so a sprite written with tile_set alone shows no picture of it. The sprite compiles
        as written."""
        if not message.tile_set:
            return
        line = (entry_lines(source.read_text(), "tile_set") or [1])[0]
        if message.textures:
            advice = "remove it (the sprite draws the texture sets of its textures)"
        else:
            advice = ('name the set in textures instead: textures { sampler: "texture_sampler" texture: "%s" } '
                      '(the sampler name of the sprite\'s material)' % message.tile_set)
        self.warn(source.at(line), "tile_set '%s' is not used by sprites: the engine neither loads nor draws it; %s"
                  % (message.tile_set, advice))

    def check_mesh_indices(self, source, message):
        """Refuses a mesh whose indices are not whole indices of its indices_format (2 or 4 bytes, little-endian)
        or name a vertex past its positions, as 2-byte indices read as 4-byte ones do: the engine would refuse
        the mesh set, and with it every collection that holds it."""
        format_type = message.DESCRIPTOR.fields_by_name["models"].message_type.fields_by_name["meshes"] \
            .message_type.fields_by_name["indices_format"].enum_type
        wide = format_type.values_by_name["INDEXBUFFER_FORMAT_32"].number
        for listed in ("models", "raw_models"):
            for m, model in enumerate(getattr(message, listed)):
                for i, mesh in enumerate(model.meshes):
                    width = 4 if mesh.indices_format == wide else 2
                    format_name = format_type.values_by_number[mesh.indices_format].name
                    count, extra = divmod(len(mesh.indices), width)
                    fault = None
                    if extra:
                        fault = "the indices hold %s, not a whole number of %d-byte indices (indices_format %s)" % (
                            counted(len(mesh.indices), "byte"), width, format_name)
                    else:
                        vertices = len(mesh.positions) // 3
                        indices = struct.unpack("<%d%s" % (count, "I" if width == 4 else "H"), mesh.indices)
                        at = next((n for n, index in enumerate(indices) if index >= vertices), None)
                        if at is not None:
                            fault = ("index %d at %d is not below the vertex count %d (indices_format %s: %d bytes an "
                                     "index)" % (indices[at], at, vertices, format_name, width))
                    if fault:
                        path = "%s[%d].meshes[%d]" % (listed, m, i)
                        raise ContentError(self.field_owner_at(source, message, path + ".indices"), "%s: %s" % (path, fault))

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
            missing = message.FindInitializationErrors()
            raise ContentError(self.field_owner_at(source, message, missing[0]), "required fields missing: %s"
                               % ", ".join(missing))
        for owner, field, index in string_fields(message):
            if owner.DESCRIPTOR.full_name not in NOT_PATHS:
                self.references.append((source, get_string(owner, field, index)))

    @staticmethod
    def field_owner_at(source, message, field):
        """Where the message that holds a field (a path as the schema's initialisation errors write it) starts:
        the `meshes {` line of "models[0].meshes[0].aabb_min", line 1 for a field of the whole message and
        where the source is no protobuf text or does not show the message."""
        line = None
        if message.DESCRIPTOR.full_name != LUA_MESSAGE:
            try:
                line = message_line(source.read_text(), field.rpartition(".")[0])
            except ContentError:
                pass
        return source.at(line or 1)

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
