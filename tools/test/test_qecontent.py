#!/usr/bin/python3
"""Tests of the content tool (tools/qecontent.py).

Compiles the small game in qecontent_game/ into a folder and into an archive,
decodes every compiled message with protoc, reads the archive back (index,
manifest, LZ4 entries) and compares it with the folder; then runs the tool on
broken inputs, each of which must fail with status 1 and name the file.

The tests are in groups, the classes derived from ContentTestCase; ctest runs
each group as an entry of its own ("qecontent_tool/<class>", found in this
file by tools/CMakeLists.txt), and `test_qecontent.py <class>` runs one here.

Environment: QE_PROTOC (protoc), QE_PROTO_PATH (schema folders joined by
':'; default engine/*/proto), QE_LUAJIT (luajit; empty: no syntax check).
"""
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import lz4.block

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
REPO = os.path.dirname(TOOLS)
TOOL = os.path.join(TOOLS, "qecontent.py")
GAME = os.path.join(HERE, "qecontent_game")
sys.path.insert(0, TOOLS)
from qehash import hash64  # noqa: E402
from pngfile import png_bytes, png_file  # noqa: E402

PROTOC = os.environ.get("QE_PROTOC", "protoc")
LUAJIT = os.environ.get("QE_LUAJIT", "luajit")
PROTO_PATH = os.environ.get("QE_PROTO_PATH") or ":".join(
    os.path.join(REPO, "engine", d, "proto") for d in sorted(os.listdir(os.path.join(REPO, "engine")))
    if os.path.isdir(os.path.join(REPO, "engine", d, "proto")))


def has_proto(name):
    return any(os.path.isfile(os.path.join(d, name)) for d in PROTO_PATH.split(":") if d)


def decode(message, proto, data):
    result = subprocess.run([PROTOC, "--proto_path=" + PROTO_PATH, "--decode=" + message, proto],
                            input=data, capture_output=True)
    if result.returncode != 0:
        raise AssertionError("protoc cannot decode %s: %s" % (message, result.stderr.decode()))
    return result.stdout.decode()


def parse(message, proto, data):
    """The compiled bytes as a message object of the schema (through the tool's own schema loading)."""
    import qecontent
    types = {"x": qecontent.ResourceType("x", "xc", proto, message, "test")}
    qecontent.load_schemas(types, [d for d in PROTO_PATH.split(":") if d], PROTOC, [])
    return types["x"].cls.FromString(data)


def png_of(width, height, pixels):
    """The PNG of `pixels`, a list of (r, g, b, a), rows first."""
    return png_bytes(width, height, lambda x, y: pixels[y * width + x])


class ContentTestCase(unittest.TestCase):
    """The tool run on games of a test's own, in a scratch folder of the class. The classes below are groups
    of tests that ctest runs side by side, one entry each (tools/CMakeLists.txt finds them in this file)."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qecontent_test_")
        # The real table plus the material type, so that the shader program
        # path is covered whether or not the table lists it yet.
        cls.types = os.path.join(cls.scratch, "types.txt")
        with open(os.path.join(TOOLS, "qecontent_types.txt")) as fh:
            table = fh.read()
        listed = {line.split()[0] for line in table.splitlines() if line.strip() and not line.startswith("#")}
        extra = [("material", "material materialc material_ydf.proto game_system.material_desc"),
                 ("texture", "texture texturec texture_ydf.proto game_system.texture_image")]
        with open(cls.types, "w") as fh:
            fh.write(table + "\n" + "".join(line + "\n" for ext, line in extra if ext not in listed))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_tool(self, source, output, *extra, types=None):
        command = [sys.executable, TOOL, source, output, "--proto-path", PROTO_PATH, "--protoc", PROTOC,
                   "--luajit=" + LUAJIT, "--types", types or self.types] + list(extra)
        return subprocess.run(command, capture_output=True, text=True)

    def compile_folder(self, name, *extra):
        out = os.path.join(self.scratch, name)
        result = self.run_tool(GAME, out, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def read(self, folder, path):
        with open(os.path.join(folder, path.lstrip("/")), "rb") as fh:
            return fh.read()

    def make_game(self, files):
        folder = tempfile.mkdtemp(dir=self.scratch)
        for path, text in files.items():
            target = os.path.join(folder, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb" if isinstance(text, bytes) else "w") as fh:
                fh.write(text)
        return folder


class FolderOutputTest(ContentTestCase):
    """A folder of compiled files: messages, Lua modules, shader programs and copied files."""

    def test_folder_output_decodes_with_paths_rewritten(self):
        out = self.compile_folder("folder")
        collection = decode("game_object.collection_desc", "gameobject_ydf.proto", self.read(out, "/main/main.collectionc"))
        self.assertIn('prototype: "/main/player.goc"', collection)
        prototype = decode("game_object.prototype_desc", "gameobject_ydf.proto", self.read(out, "/main/player.goc"))
        self.assertIn('component: "/main/player.scriptc"', prototype)
        self.assertIn('component: "/main/bullets.factoryc"', prototype)
        factory = decode("game_system.factory_desc", "factory_ydf.proto", self.read(out, "/main/bullets.factoryc"))
        self.assertIn('prototype: "/main/player.goc"', factory)
        binding = decode("input.input_binding", "input_ydf.proto", self.read(out, "/main/game.input_bindingc"))
        self.assertIn("KEY_ESC", binding)

        project = self.read(out, "/game.projectc").decode()
        self.assertIn("main_collection = /main/main.collectionc\n", project)
        self.assertIn("game_binding = /main/game.input_bindingc\n", project)
        self.assertIn("; an indented comment\n", project)   # comments move to the line start the engine wants
        self.assertEqual(self.read(out, "/main/data.json"), b'{"raw": true}\n')   # unknown files are copied
        self.assertTrue(os.path.isfile(os.path.join(out, "builtins", "render", "default.render_scriptc")))

    def test_extra_source_folder_adds_generated_files_and_refuses_a_path_twice(self):
        generated = os.path.join(self.scratch, "generated")
        os.makedirs(os.path.join(generated, "art"), exist_ok=True)
        with open(os.path.join(generated, "art", "crate.factory"), "w") as fh:
            fh.write('prototype: "/main/player.go"\n')
        with open(os.path.join(generated, "art", "notes.bin"), "wb") as fh:
            fh.write(b"\x00\x01")
        out = self.compile_folder("extra", "--extra-source", generated)
        factory = decode("game_system.factory_desc", "factory_ydf.proto", self.read(out, "/art/crate.factoryc"))
        self.assertIn('prototype: "/main/player.goc"', factory)   # paths in generated files are rewritten too
        self.assertEqual(self.read(out, "/art/notes.bin"), b"\x00\x01")

        clash = os.path.join(self.scratch, "clash")
        os.makedirs(os.path.join(clash, "main"), exist_ok=True)
        with open(os.path.join(clash, "main", "data.json"), "w") as fh:
            fh.write("{}\n")
        result = self.run_tool(GAME, os.path.join(self.scratch, "clash_out"), "--extra-source", clash)
        self.assertEqual(result.returncode, 1)
        self.assertIn("resource path '/main/data.json' is also given by", result.stderr)

    def test_lua_module_holds_source_requires_and_properties(self):
        out = self.compile_folder("lua")
        text = decode("game_object.lua_module", "lua_ydf.proto", self.read(out, "/main/player.scriptc"))
        self.assertIn('filename: "/main/player.script"', text)   # the source keeps its own name
        self.assertIn('modules: "main.util"', text)
        self.assertIn('resources: "/main/util.luac"', text)
        self.assertEqual(text.count("modules:"), 1)   # not socket, not the one inside a long string
        self.assertNotIn('key: "commented"', text)
        # One entry of each kind, values at the indices the runtime reads.
        for key in ("speed", "alive", "target", "offset", "tint", "turn", "home"):
            self.assertIn('key: "%s"' % key, text)
        self.assertIn("id: %d" % hash64(b"speed"), text)
        self.assertIn("element_ids: %d" % hash64(b"offset.x"), text)
        self.assertIn("hash_values: %d" % hash64(b"enemy"), text)
        self.assertIn('string_values: "/base"', text)
        util = decode("game_object.lua_module", "lua_ydf.proto", self.read(out, "/main/util.luac"))
        self.assertIn('filename: "/main/util.lua"', util)

    @unittest.skipUnless(LUAJIT and shutil.which(LUAJIT), "needs luajit")
    def test_bytecode_is_stored_beside_the_source(self):
        out = self.compile_folder("bytecode", "--bytecode")
        text = decode("game_object.lua_module", "lua_ydf.proto", self.read(out, "/main/util.luac"))
        self.assertIn("bytecode_64:", text)
        self.assertIn("script:", text)

    @unittest.skipUnless(LUAJIT and shutil.which(LUAJIT), "needs luajit")
    def test_bytecode_is_the_same_for_the_same_source(self):
        # Tables of constant keys are where LuaJIT's dump follows its per-process string hashing: many such
        # tables would come out in another order in almost every build. The bytecode must still load to the
        # same tables.
        tables = ["  {%s, [%d] = true, [0.5] = false}" % (", ".join("k%d_%d = %d" % (t, k, k) for k in range(6)), 10 + t)
                  for t in range(12)]
        source = "return {\n%s,\n}\n" % ",\n".join(tables)
        game = self.make_game({"main/tables.lua": source})
        dumps = []
        for build in range(2):
            out = os.path.join(self.scratch, "same_bytecode_%d" % build)
            result = self.run_tool(game, out, "--no-builtins", "--bytecode")
            self.assertEqual(result.returncode, 0, result.stderr)
            dumps.append(parse("game_object.lua_module", "lua_ydf.proto", self.read(out, "/main/tables.luac")).source.bytecode_64)
        self.assertEqual(dumps[0], dumps[1])
        chunk = os.path.join(self.scratch, "tables.bc")
        with open(chunk, "wb") as fh:
            fh.write(dumps[0])
        listing = ("local rows = {}\n"
                   "for i, t in ipairs(assert(loadfile(arg[1]))()) do\n"
                   "  for k, v in pairs(t) do rows[#rows + 1] = i .. ' ' .. tostring(k) .. '=' .. tostring(v) end\n"
                   "end\n"
                   "table.sort(rows)\n"
                   "io.write(table.concat(rows, '\\n'))\n")
        loaded = [subprocess.run([LUAJIT, "-", path], input=listing, capture_output=True, text=True)
                  for path in (chunk, os.path.join(game, "main", "tables.lua"))]
        self.assertEqual(loaded[0].returncode, 0, loaded[0].stderr)
        self.assertEqual(loaded[0].stdout, loaded[1].stdout)
        self.assertEqual(len(loaded[0].stdout.splitlines()), 12 * 8)

    @unittest.skipUnless(has_proto("material_ydf.proto"), "needs the material schema")
    def test_material_gets_a_shader_program_with_reflection(self):
        out = self.compile_folder("material")
        material = decode("game_system.material_desc", "material_ydf.proto", self.read(out, "/shaders/sprite.materialc"))
        self.assertIn('program: "/shaders/sprite.spc"', material)
        program = decode("graphics.shader_desc", "graphics_ydf.proto", self.read(out, "/shaders/sprite.spc"))
        self.assertEqual(program.count("LANGUAGE_GLSL_SM330"), 2)
        self.assertIn("SHADER_TYPE_VERTEX", program)
        self.assertIn("SHADER_TYPE_FRAGMENT", program)
        # std140: mat4 at 0, vec3 at 64, float packed after it at 76; block of 80.
        self.assertIn('name: "shift"', program)
        self.assertIn("offset: 76", program)
        self.assertIn("block_size: 80", program)
        self.assertIn('name: "texture_sampler"', program)
        self.assertNotIn("commented_out", program.split("reflection {")[1])
        self.assertIn('instance_name: "t"', program)

    @unittest.skipUnless(has_proto("compute_ydf.proto"), "needs the compute schema")
    def test_compute_stage_becomes_a_program(self):
        out = self.compile_folder("compute")
        compute = decode("game_system.compute_desc", "compute_ydf.proto", self.read(out, "/shaders/blur.computec"))
        self.assertIn('compute_program: "/shaders/blur.spc"', compute)
        program = decode("graphics.shader_desc", "graphics_ydf.proto", self.read(out, "/shaders/blur.spc"))
        self.assertIn("SHADER_TYPE_COMPUTE", program)
        self.assertIn("LANGUAGE_GLSL_SM430", program)
        self.assertIn("work_group_size: 8\n  work_group_size: 4\n  work_group_size: 1", program)
        reflection = program.split("reflection {")[1]
        self.assertIn('storage_buffers {\n    name: "Pixels"', reflection)
        self.assertIn("binding: 3", reflection)          # from the layout qualifier
        self.assertIn('name: "Params"', reflection)
        self.assertNotIn("plain_scale", reflection)      # plain uniforms come from the driver
        self.assertIn('compute_program: "/shaders/blur.cp"', program)

    @unittest.skipUnless(has_proto("texture_ydf.proto"), "needs the texture schema")
    def test_sound_files_are_copied_under_their_compiled_extension(self):
        folder = tempfile.mkdtemp(dir=self.scratch)
        files = {"shot.wav": b"RIFF\0\0\0\0WAVEfmt ", "music.ogg": b"OggS\1\2", "voice.opus": b"OggS\3"}
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as fh:
                fh.write(data)
        with open(os.path.join(folder, "shot.sound"), "w") as fh:
            fh.write('sound: "/shot.wav" group: "fx" loopcount: 2\n')
        out = os.path.join(self.scratch, "sound")
        result = self.run_tool(folder, out, "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)
        for name, data in files.items():
            self.assertEqual(self.read(out, "/" + name + "c"), data)
            self.assertFalse(os.path.exists(os.path.join(out, name)))
        sound = decode("sound.sound_desc", "sound_ydf.proto", self.read(out, "/shot.soundc"))
        self.assertIn('sound: "/shot.wavc"', sound)
        self.assertIn("loopcount: 2", sound)
        self.assertNotIn("warning", result.stderr.lower())


class PictureTest(ContentTestCase):
    """Pictures: PNG decoding, premultiplied or straight colours, transparency keys and broken chunks."""

    def test_png_becomes_a_texture(self):
        # 3 x 3 RGB picture, rows stored with the None, Sub and Up filters.
        pixels = [bytes((10 * y + x, 100 + x, 200 - y)) for y in range(3) for x in range(3)]
        rows = [b"".join(pixels[3 * y:3 * y + 3]) for y in range(3)]
        sub = bytes((rows[1][i] - (rows[1][i - 3] if i >= 3 else 0)) & 0xFF for i in range(9))
        up = bytes((rows[2][i] - rows[1][i]) & 0xFF for i in range(9))
        raw = b"\0" + rows[0] + b"\1" + sub + b"\2" + up
        png = png_file(3, 3, 2, raw)
        folder = tempfile.mkdtemp(dir=self.scratch)
        with open(os.path.join(folder, "pic.png"), "wb") as fh:
            fh.write(png)
        with open(os.path.join(folder, "broken.png"), "wb") as fh:
            fh.write(png[:40])
        with open(os.path.join(folder, "pic.go"), "w") as fh:
            fh.write('components { id: "a" component: "/pic.png" }\n')

        out = os.path.join(self.scratch, "png")
        result = self.run_tool(folder, out, "--no-builtins")
        self.assertEqual(result.returncode, 1)
        self.assertIn("broken.png", result.stderr)
        os.remove(os.path.join(folder, "broken.png"))
        result = self.run_tool(folder, out, "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)

        data = self.read(out, "/pic.texturec")
        length = struct.unpack_from("<I", data)[0]
        header = decode("game_system.texture_image", "texture_ydf.proto", data[4:4 + length])
        self.assertIn("format: IMAGE_FORMAT_RGBA", header)
        self.assertIn("data_size: 36", header)
        # Stored bottom row first: the engine's texture coordinates count v from the bottom edge.
        self.assertEqual(data[4 + length:], b"".join(p + b"\xff" for y in (2, 1, 0) for p in pixels[3 * y:3 * y + 3]))
        self.assertIn('component: "/pic.texturec"', decode("game_object.prototype_desc", "gameobject_ydf.proto",
                                                            self.read(out, "/pic.goc")))

    def test_png_colours_are_premultiplied_unless_kept_straight(self):
        # The built-in materials blend premultiplied (ONE, ONE_MINUS_SRC_ALPHA): a straight colour under
        # little alpha would draw as a bright fringe.
        pixels = [(200, 100, 50, 128), (10, 20, 30, 0), (1, 2, 3, 255), (255, 255, 255, 1)]
        folder = self.make_game({})
        for name in ("art/a.png", "masks/b.png", "masks/c.png"):
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            with open(os.path.join(folder, name), "wb") as fh:
                fh.write(png_of(2, 2, pixels))
        # The rows stored bottom row first.
        premultiplied = bytes((1, 2, 3, 255, 1, 1, 1, 1, 100, 50, 25, 128, 0, 0, 0, 0))
        straight = b"".join(bytes(p) for p in pixels[2:] + pixels[:2])
        for options, kept in (((), ()), (("--straight-alpha", "/masks/*"), ("/masks/b.png", "/masks/c.png")),
                              (("--straight-alpha", "/masks/c.png", "--straight-alpha", "/art/*"),
                               ("/art/a.png", "/masks/c.png"))):
            with self.subTest(options=options):
                out = os.path.join(self.scratch, "premultiplied")
                result = self.run_tool(folder, out, "--no-builtins", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                for name in ("/art/a.png", "/masks/b.png", "/masks/c.png"):
                    data = self.read(out, name[:-4] + ".texturec")
                    pixels_out = data[4 + struct.unpack_from("<I", data)[0]:]
                    self.assertEqual(pixels_out, straight if name in kept else premultiplied, name)

    def test_png_transparency_keys_make_their_pixels_transparent(self):
        # One-row pictures (grey, RGB, palette) with a tRNS chunk. A grey or RGB key is one colour, matched
        # exactly, as 16-bit samples: a key past 255 matches no pixel of an 8-bit picture. Keyed pixels then
        # follow the same premultiply rule as any other transparent pixel.
        def picture(color, samples, *chunks):
            channels = 3 if color == 2 else 1
            return png_file(len(samples) // channels, 1, color, b"\0" + bytes(samples), chunks)
        cases = [
            # (name, PNG, straight RGBA, premultiplied RGBA)
            ("grey", picture(0, [0, 7, 200, 7], (b"tRNS", b"\0\7")),
             [(0, 0, 0, 255), (7, 7, 7, 0), (200, 200, 200, 255), (7, 7, 7, 0)],
             [(0, 0, 0, 255), (0, 0, 0, 0), (200, 200, 200, 255), (0, 0, 0, 0)]),
            ("grey key past 8 bits", picture(0, [7, 8], (b"tRNS", b"\1\7")),
             [(7, 7, 7, 255), (8, 8, 8, 255)], [(7, 7, 7, 255), (8, 8, 8, 255)]),
            ("rgb", picture(2, [255, 0, 255, 255, 0, 254, 10, 20, 30], (b"tRNS", b"\0\xff\0\0\0\xff")),
             [(255, 0, 255, 0), (255, 0, 254, 255), (10, 20, 30, 255)],
             [(0, 0, 0, 0), (255, 0, 254, 255), (10, 20, 30, 255)]),
            ("rgb key past 8 bits", picture(2, [255, 0, 255], (b"tRNS", b"\0\xff\0\0\1\xff")),
             [(255, 0, 255, 255)], [(255, 0, 255, 255)]),
            # Alphas for the first palette entries; the entries past them are opaque.
            ("palette", picture(3, [0, 1, 2], (b"PLTE", bytes((200, 100, 50, 10, 20, 30, 1, 2, 3))),
                                (b"tRNS", b"\0\x80")),
             [(200, 100, 50, 0), (10, 20, 30, 128), (1, 2, 3, 255)],
             [(0, 0, 0, 0), (5, 10, 15, 128), (1, 2, 3, 255)]),
        ]
        for name, png, straight, premultiplied in cases:
            for options, expected in (((), premultiplied), (("--straight-alpha", "*"), straight)):
                with self.subTest(name, options=options):
                    out = os.path.join(self.scratch, "keyed")
                    result = self.run_tool(self.make_game({"p.png": png}), out, "--no-builtins", *options)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    data = self.read(out, "/p.texturec")
                    self.assertEqual(data[4 + struct.unpack_from("<I", data)[0]:], b"".join(map(bytes, expected)))

    def test_png_chunks_of_the_wrong_size_are_refused(self):
        grey = png_file(1, 1, 0, b"\0\7", [(b"tRNS", b"\0\7\0")])
        rgb = png_file(1, 1, 2, b"\0\1\2\3", [(b"tRNS", b"\0\1\0\2")])
        header = png_bytes(1, 1, lambda x, y: (0, 0, 0, 255))
        short_header = header[:8] + b"\0\0\0\x0cIHDR" + header[16:28] + header[29:]   # 12 bytes, its CRC unchecked
        for png, words in ((grey, "the PNG transparency key (tRNS) of a grey picture holds 3 bytes, not 2"),
                           (rgb, "the PNG transparency key (tRNS) of an RGB picture holds 4 bytes, not 6"),
                           (short_header, "the PNG header (IHDR) holds 12 bytes, not 13")):
            with self.subTest(words):
                result = self.run_tool(self.make_game({"p.png": png}), os.path.join(self.scratch, "bad_png"),
                                       "--no-builtins")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("p.png: " + words, result.stderr)
                self.assertNotIn("Traceback", result.stderr)


class TileSourceTest(ContentTestCase):
    """Texture sets and tile sources: frames cut from the picture, their margins and their counts."""

    @unittest.skipUnless(has_proto("texture_set_ydf.proto"), "needs the texture set schema")
    def test_tile_source_frames_come_from_the_picture(self):
        # A 14 x 9 picture cut into 4 x 4 tiles: 3 columns and 2 rows (the 2-pixel and 1-pixel rests are no
        # tile), numbered row by row from the top left; the set draws from a picture of its own, 3 x 2 cells of
        # 6 x 6 (each tile in a 1-pixel margin); v runs upwards from the picture's bottom edge, as the picture
        # is stored.
        png = png_of(14, 9, [(255, 255, 255, 255)] * (14 * 9))
        folder = self.make_game({
            "tiles/all.textureset": 'texture: "/tiles/ground.png"\ntile_width: 4\ntile_height: 4\n'
                                    'animations { id: "water" start: 4 end: 6 fps: 8 playback: PLAYBACK_LOOP_FORWARD }\n'
                                    'collision_hull_points: [0, 0, 3, 0, 3, 3]\n'
                                    'convex_hulls { index: 0 count: 3 collision_group: "ground" }\n',
            "tiles/two.textureset": 'texture: "/tiles/ground.png"\ntile_width: 4\ntile_height: 4\ntile_count: 2\n',
            # An atlas: frames from a list of numbers, one of them twice (the list as bytes works as before).
            "tiles/atlas.textureset": 'texture: "/tiles/ground.png"\n'
                                      'animations { id: "blink" start: 0 end: 3 }\n'
                                      'frame_indices: [1, 0, 1]\n'
                                      'tex_coords: [0, 0.5, 0, 0, 0.5, 0, 0.5, 0.5,  # first frame\n'
                                      '             0.5, 1, 0.5, 0.5, 1, 0.5, 1, 1]\n'
                                      'tex_dims: [7, 4.5, 0x7, 4.5]\n',
        })
        with open(os.path.join(folder, "tiles", "ground.png"), "wb") as fh:
            fh.write(png)
        out = os.path.join(self.scratch, "tile_source")
        result = self.run_tool(folder, out, "--no-builtins", "--werror")
        self.assertEqual(result.returncode, 0, result.stderr)

        def floats(data):
            return list(struct.unpack("<%df" % (len(data) // 4), data))

        tiles = parse("game_system.texture_set", "texture_set_ydf.proto", self.read(out, "/tiles/all.texturesetc"))
        self.assertEqual((tiles.width, tiles.height, tiles.tile_count), (18, 12, 6))
        self.assertEqual(list(tiles.frame_indices), [0, 1, 2, 3, 4, 5])
        self.assertEqual(list(tiles.page_indices), [0] * 6)
        coords = floats(tiles.tex_coords)
        self.assertEqual(len(coords), 6 * 8)
        # Tile 4: column 1, row 1 (x 7..11, y 7..11 from the top: v 1/12..5/12); corners bottom left, top
        # left, top right, bottom right.
        expected = [7 / 18, 1 / 12, 7 / 18, 5 / 12, 11 / 18, 5 / 12, 11 / 18, 1 / 12]
        for got, want in zip(coords[4 * 8:5 * 8], expected):
            self.assertAlmostEqual(got, want, places=6)
        water = tiles.animations[0]
        self.assertEqual((water.width, water.height, water.start, water.end), (4, 4, 4, 6))
        self.assertEqual(tiles.texture, "/tiles/all_generated_tiles.texturec")

        two = parse("game_system.texture_set", "texture_set_ydf.proto", self.read(out, "/tiles/two.texturesetc"))
        self.assertEqual((two.tile_count, len(two.tex_coords) // 32, list(two.frame_indices)), (2, 2, [0, 1]))

        atlas = parse("game_system.texture_set", "texture_set_ydf.proto", self.read(out, "/tiles/atlas.texturesetc"))
        self.assertEqual(floats(atlas.tex_coords), [0, 0.5, 0, 0, 0.5, 0, 0.5, 0.5, 0.5, 1, 0.5, 0.5, 1, 0.5, 1, 1])
        self.assertEqual(floats(atlas.tex_dims), [7, 4.5, 7, 4.5])
        self.assertEqual(list(atlas.frame_indices), [1, 0, 1])
        self.assertEqual(list(atlas.page_indices), [0, 0])
        self.assertEqual(atlas.tile_count, 0)
        # The animation's size: its first frame's share of the picture.
        self.assertEqual((atlas.animations[0].width, atlas.animations[0].height), (7, 4))

    @unittest.skipUnless(has_proto("texture_set_ydf.proto"), "needs the texture set schema")
    def test_tiles_keep_their_own_pixels_at_their_borders(self):
        # A 7 x 5 picture of distinct pixels, half of them half transparent, cut into 3 x 2 tiles (2 columns,
        # 2 rows). A tile source cut from it draws from a picture of its own in which every tile is ringed by
        # copies of its edge pixels, so that sampling at a tile's edge reads only the tile's colours; the
        # picture follows the same alpha rule as the .png it is cut from, and the set's size is the picture's
        # (a size written in the text is the .png's). A set that writes its own frames keeps them and the .png.
        def source(x, y):
            return (30 * x, 40 * y, 200, 255 if (x + y) % 2 else 128)

        def premultiplied(pixel):
            return tuple((c * pixel[3] + 127) // 255 for c in pixel[:3]) + (pixel[3],)

        own = [0, 0, 0, 1, 0.5, 1, 0.5, 0]
        folder = self.make_game({
            "t/p.png": png_bytes(7, 5, source),
            "t/cut.textureset": 'texture: "/t/p.png" tile_width: 3 tile_height: 2 width: 7\n',
            "t/three.textureset": 'texture: "/t/p.png" tile_width: 3 tile_height: 2 tile_count: 3\n',
            "t/own.textureset": 'texture: "/t/p.png" tile_width: 3 tile_height: 2 tex_coords: %s\n' % own,
        })
        for options, colour in (((), premultiplied), (("--straight-alpha", "/t/p.png"), tuple)):
            with self.subTest(options=options):
                out = os.path.join(self.scratch, "tile_borders")
                result = self.run_tool(folder, out, "--no-builtins", "--werror", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                for name, count, size in (("cut", 4, (10, 8)), ("three", 3, (10, 8))):
                    tiles = parse("game_system.texture_set", "texture_set_ydf.proto",
                                  self.read(out, "/t/%s.texturesetc" % name))
                    self.assertEqual(tiles.texture, "/t/%s_generated_tiles.texturec" % name)
                    self.assertEqual((tiles.width, tiles.height, tiles.tile_count), size + (count,))
                    data = self.read(out, tiles.texture)
                    length = struct.unpack_from("<I", data)[0]
                    header = decode("game_system.texture_image", "texture_ydf.proto", data[4:4 + length])
                    self.assertIn("width: %d\n" % size[0], header)
                    self.assertIn("height: %d\n" % size[1], header)
                    stored = data[4 + length:]
                    self.assertEqual(len(stored), 4 * size[0] * size[1])

                    def pixel(x, y):   # y = 0 the top row; rows are stored bottom row first
                        at = 4 * ((size[1] - 1 - y) * size[0] + x)
                        return tuple(stored[at:at + 4])
                    corners = struct.unpack("<%df" % (8 * count), tiles.tex_coords)
                    drawn = set()
                    for tile in range(count):
                        # Bottom left, top left, top right, bottom right: a rectangle of the tile's size.
                        u0, v0, u1, v1, u2, v2, u3, v3 = corners[8 * tile:8 * tile + 8]
                        self.assertEqual((u0, v1, u2, v3), (u1, v2, u3, v0), "tile %d" % tile)
                        left, right = round(u1 * size[0]), round(u2 * size[0])
                        top, bottom = round((1 - v1) * size[1]), round((1 - v0) * size[1])
                        self.assertEqual((right - left, bottom - top), (3, 2), "tile %d" % tile)
                        # Inside the frame the tile's pixels, around it its edge pixels.
                        for y in range(top - 1, bottom + 1):
                            for x in range(left - 1, right + 1):
                                inside = (min(max(x - left, 0), 2), min(max(y - top, 0), 1))
                                want = source(3 * (tile % 2) + inside[0], 2 * (tile // 2) + inside[1])
                                self.assertEqual(pixel(x, y), colour(want), "tile %d at %d, %d" % (tile, x, y))
                                drawn.add((x, y))
                    # Nothing else: the cell past the last tile is clear.
                    self.assertEqual({pixel(x, y) for x in range(size[0]) for y in range(size[1]) if (x, y) not in drawn},
                                     {(0, 0, 0, 0)} if count == 3 else set())
                kept = parse("game_system.texture_set", "texture_set_ydf.proto", self.read(out, "/t/own.texturesetc"))
                self.assertEqual((kept.texture, kept.width, kept.height), ("/t/p.texturec", 7, 5))
                self.assertEqual(list(struct.unpack("<8f", kept.tex_coords)), own)
                self.assertFalse(os.path.exists(os.path.join(out, "t", "own_generated_tiles.texturec")))

    @unittest.skipUnless(has_proto("texture_set_ydf.proto"), "needs the texture set schema")
    def test_texture_sets_that_cannot_draw_are_refused(self):
        cases = [
            # (name, text, words the error must hold)
            ("tile larger than the picture", 'tile_width: 16 tile_height: 4', "smaller than one tile (16 x 4)"),
            ("more tiles than the picture holds", 'tile_width: 4 tile_height: 4 tile_count: 7', "holds 3 x 2 tiles"),
            ("one tile side", 'tile_width: 4', "both tile_width and tile_height"),
            ("animation past the tiles", 'tile_width: 4 tile_height: 4 animations { id: "run" start: 5 end: 7 }',
             "animation 'run' runs to frame 6, but the set has 6 frames"),
            ("animation without frames", 'animations { id: "idle" start: 0 end: 1 }',
             "animation 'idle' runs to frame 0, but the set has 0 frames"),
            ("empty animation", 'tile_width: 4 tile_height: 4 animations { id: "none" start: 2 end: 2 }',
             "animation 'none' has no frames"),
            ("size unlike the picture", 'width: 16', "width is 16, but the picture '/t/p.png' is 14 x 9"),
            ("frame without coordinates", 'tex_coords: [0, 0, 0, 0, 0, 0, 0, 0] frame_indices: [1]',
             "frame_indices names frame 1, but tex_coords holds 1 frame\n"),
            ("coordinates not in eights", 'tex_coords: [0, 0, 0]', "tex_coords holds 3 numbers, not 8 for each frame"),
            ("one coordinate", 'tex_coords: [0]', "tex_coords holds 1 number, not 8 for each frame"),
            ("animation past the one tile", 'tile_width: 14 tile_height: 9 animations { id: "jump" start: 0 end: 2 }',
             "animation 'jump' runs to frame 1, but the set has 1 frame\n"),   # the line ends: not "frames"
            ("coordinate not a number", 'animations { id: "a" start: 0 end: 1 }\ntex_coords: [0, x]',
             "line 3: tex_coords: 'x' is not a number"),
        ]
        for name, text, words in cases:
            with self.subTest(name):
                folder = self.make_game({"t/s.textureset": 'texture: "/t/p.png"\n' + text + "\n"})
                with open(os.path.join(folder, "t", "p.png"), "wb") as fh:
                    fh.write(png_of(14, 9, [(0, 0, 0, 255)] * (14 * 9)))
                result = self.run_tool(folder, os.path.join(self.scratch, "bad_set"), "--no-builtins")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, r"s\.textureset(:\d+)?: ")
                self.assertIn(words, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        # A tile source whose frames are not written needs its picture among the game's files.
        folder = self.make_game({"t/s.textureset": 'texture: "/t/gone.png" tile_width: 4 tile_height: 4\n'})
        result = self.run_tool(folder, os.path.join(self.scratch, "bad_set"), "--no-builtins")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("'texture' must name a .png of the game", result.stderr)

    @unittest.skipUnless(has_proto("texture_set_ydf.proto"), "needs the texture set schema")
    def test_tile_sources_keep_a_tile_count_tile_maps_can_use(self):
        # Tile maps read a set's tile count as 16 bits: 65536 tiles would read as 0 and 65792 as 256. A tile
        # source that writes its own frames counts them as its tiles unless it says otherwise.
        two_frames = 'tex_coords: [0, 0, 0, 1, 1, 1, 1, 0,\n            0, 0, 0, 1, 1, 1, 1, 0]'
        cases = [
            # (name, picture width x height, text after the texture's line, (tile_count, frames) or words of
            # the error)
            ("255 x 257 tiles", (255, 257), "tile_width: 1 tile_height: 1", (65535, 65535)),
            ("256 x 256 tiles", (256, 256), "tile_width: 1 tile_height: 1",
             "s.textureset:2: a tile map numbers at most 65535 tiles, but the tile source has 65536 (the picture "
             "'/t/p.png' holds 256 x 256 tiles of 1 x 1)"),
            ("257 x 256 tiles", (257, 256), "tile_width: 1\ntile_height: 1", "has 65792"),
            ("257 x 256 tiles, 65535 kept", (257, 256), "tile_width: 1 tile_height: 1\ntile_count: 65535", (65535, 65535)),
            ("257 x 256 tiles, 65536 kept", (257, 256), "tile_width: 1 tile_height: 1\ntile_count: 65536",
             "s.textureset:3: a tile map numbers at most 65535 tiles, but the tile source has 65536"),
            ("own frames", (4, 4), "tile_width: 2 tile_height: 2\n" + two_frames, (2, 2)),
            ("own frames, one kept", (4, 4), "tile_width: 2 tile_height: 2 tile_count: 1\n" + two_frames, (1, 2)),
            ("own frames, more kept", (4, 4), "tile_width: 2 tile_height: 2\n" + two_frames + "\ntile_count: 3",
             "s.textureset:5: tile_count is 3, but tex_coords holds 2 frames"),
        ]
        for name, (width, height), text, expected in cases:
            with self.subTest(name):
                folder = self.make_game({"t/s.textureset": 'texture: "/t/p.png"\n' + text + "\n"})
                with open(os.path.join(folder, "t", "p.png"), "wb") as fh:
                    fh.write(png_bytes(width, height, lambda x, y: (0, 0, 0, 255)))
                out = os.path.join(self.scratch, "tile_count")
                result = self.run_tool(folder, out, "--no-builtins")
                if isinstance(expected, str):
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(expected, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    continue
                self.assertEqual(result.returncode, 0, result.stderr)
                tiles = parse("game_system.texture_set", "texture_set_ydf.proto", self.read(out, "/t/s.texturesetc"))
                self.assertEqual((tiles.tile_count, len(tiles.tex_coords) // 32), expected)


class TilePictureTest(ContentTestCase):
    """The pictures made for tile sources: within the largest texture side, and written only where named."""

    def run_tool_measured(self, source, output, *extra, bound=0):
        """run_tool in a process that lowers the bound of the pictures made for tile sources to `bound` (0: the
        tool's own) and counts the pictures each file is decoded into: (result, {file: decodings})."""
        measured = ("import collections, json, sys\n"
                    "sys.path.insert(0, %r)\n"
                    "from qecontent import build, cli, textures\n"
                    "if %d: build.Build.max_picture_side = %d\n"
                    "decoded = collections.Counter()\n"
                    "def counted(decode):\n"
                    "    def decode_counted(data, where):\n"
                    "        decoded[where] += 1\n"
                    "        return decode(data, where)\n"
                    "    return decode_counted\n"
                    "build.decode_png, textures.decode_png = counted(build.decode_png), counted(textures.decode_png)\n"
                    "status = cli.main(sys.argv[1:])\n"
                    "print(json.dumps(decoded))\n"
                    "sys.exit(status)\n" % (TOOLS, bound, bound))
        command = [sys.executable, "-c", measured, source, output, "--proto-path", PROTO_PATH, "--protoc", PROTOC,
                   "--luajit=" + LUAJIT, "--types", self.types] + list(extra)
        result = subprocess.run(command, capture_output=True, text=True)
        lines = result.stdout.splitlines()
        return result, json.loads(lines[-1]) if lines else {}

    def check_tiles(self, out, set_path, source, tile, columns, margin):
        """Checks that each tile of the compiled texture set shows, in the frame its tex_coords give in the
        picture the set names, the pixels of the tile cut from the source picture (source(x, y) -> RGBA, y = 0
        the top row, opaque) in `columns` columns, ringed by `margin` copies of its edge pixels. Returns the set
        and the picture's size."""
        tiles = parse("game_system.texture_set", "texture_set_ydf.proto", self.read(out, set_path))
        data = self.read(out, tiles.texture)
        length = struct.unpack_from("<I", data)[0]
        image = parse("game_system.texture_image", "texture_ydf.proto", data[4:4 + length]).alternatives[0]
        width, height, stored = image.width, image.height, data[4 + length:]
        self.assertEqual((tiles.width, tiles.height, len(stored)), (width, height, 4 * width * height))
        corners = struct.unpack("<%df" % (8 * tiles.tile_count), tiles.tex_coords)
        for number in range(tiles.tile_count):
            # Bottom left, top left, top right, bottom right; v from the bottom edge.
            u0, v0, u1, v1, u2, v2, u3, v3 = corners[8 * number:8 * number + 8]
            self.assertEqual((u0, v1, u2, v3), (u1, v2, u3, v0), "%s tile %d" % (set_path, number))
            left, right = round(u1 * width), round(u2 * width)
            top, bottom = round((1 - v1) * height), round((1 - v0) * height)
            self.assertEqual((right - left, bottom - top), tile, "%s tile %d" % (set_path, number))
            x0, y0 = tile[0] * (number % columns), tile[1] * (number // columns)
            for y in range(top - margin, bottom + margin):
                row = height - 1 - y   # stored bottom row first
                for x in range(left - margin, right + margin):
                    want = bytes(source(x0 + min(max(x - left, 0), tile[0] - 1), y0 + min(max(y - top, 0), tile[1] - 1)))
                    got = stored[4 * (row * width + x):4 * (row * width + x) + 4]
                    if got != want:
                        self.fail("%s tile %d at %d, %d of %s: %s, not %s"
                                  % (set_path, number, x, y, tiles.texture, tuple(got), tuple(want)))
        return tiles, (width, height)

    @unittest.skipUnless(has_proto("texture_set_ydf.proto"), "needs the texture set schema")
    def test_tile_pictures_stay_within_the_largest_texture_side(self):
        # A tile source's picture of its own adds a 2-pixel margin to each tile. Kept in the sheet's columns it
        # would outgrow the largest texture side the tool allows (16384), where the sheet itself did not: 16
        # x 16 tiles of a 16384 x 16 sheet would make 18432 x 18, 1 x 1 tiles of a 16000 x 1 or 30000 x 1 sheet
        # 48000 x 3 or 90000 x 3. Their tiles go in other columns, the picture close to square, in their order.
        # Every pixel differs from the others, so that each tile's frame must show that tile.
        sheets = {
            # name: (width, height, tile side, size of the set's own picture)
            "wide16": (16384, 16, 16, (576, 576)),   # 1024 tiles in 32 columns of 18 x 18
            "row16000": (16000, 1, 1, (378, 381)),   # 16000 tiles in 126 columns of 3 x 3
            "row30000": (30000, 1, 1, (519, 522)),   # 30000 tiles in 173 columns
        }

        def source(x, y):
            return (x & 255, x >> 8, 16 * y + 1, 255)

        files = {}
        for name, (width, height, side, _) in sheets.items():
            files["t/%s.png" % name] = png_bytes(width, height, source)
            files["t/%s.textureset" % name] = 'texture: "/t/%s.png" tile_width: %d tile_height: %d\n' % (name, side, side)
        folder = self.make_game(files)
        out = os.path.join(self.scratch, "large_sheets")
        result = self.run_tool(folder, out, "--no-builtins", "--werror")
        self.assertEqual(result.returncode, 0, result.stderr)
        for name, (width, height, side, size) in sheets.items():
            with self.subTest(name):
                tiles, made = self.check_tiles(out, "/t/%s.texturesetc" % name, source, (side, side), width // side, 1)
                self.assertEqual(tiles.texture, "/t/%s_generated_tiles.texturec" % name)
                self.assertEqual((tiles.tile_count, made), ((width // side) * (height // side), size))

    @unittest.skipUnless(has_proto("texture_set_ydf.proto"), "needs the texture set schema")
    def test_tile_pictures_past_the_bound_draw_from_the_sheet_or_are_refused(self):
        # With the bound lowered to 40: a sheet whose tiles and margins fit in its own columns keeps them (up to
        # the bound itself); one that fits only in other columns gets them; one whose tiles fit no picture of
        # 40 x 40 with their margins, but which fits itself, is drawn from as it is, without margins, with a
        # warning naming the set (and the sheet's own picture is written, as the set names it); one that
        # fits neither way is refused.
        def source(x, y):
            return (6 * x, 6 * y, 255 - x, 255)

        sheets = {
            # name: (width, height, tile side, margin, size of the picture the set draws from)
            "kept": (32, 8, 8, 1, (40, 10)),    # 4 tiles in 4 columns of 10 x 10
            "moved": (40, 4, 4, 1, (18, 24)),   # 10 tiles in 3 columns of 6 x 6, not 10
            "plain": (40, 40, 10, 0, (40, 40)),
        }
        files = {}
        for name, (width, height, side, _, _) in sheets.items():
            files["t/%s.png" % name] = png_bytes(width, height, source)
            files["t/%s.textureset" % name] = 'texture: "/t/%s.png"\ntile_width: %d tile_height: %d\n' % (name, side, side)
        out = os.path.join(self.scratch, "bound_sheets")
        result, _ = self.run_tool_measured(self.make_game(files), out, "--no-builtins", bound=40)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.count("warning"), 1, result.stderr)
        self.assertIn("plain.textureset:2: draws from the picture '/t/plain.png' as it is, without margins (a tile may "
                      "show its neighbour's colours at its border): its 16 tiles of 10 x 10, each with a 1-pixel "
                      "margin, fit no picture within 40 x 40", result.stderr)
        for name, (width, height, side, margin, size) in sheets.items():
            with self.subTest(name):
                tiles, made = self.check_tiles(out, "/t/%s.texturesetc" % name, source, (side, side), width // side, margin)
                self.assertEqual(tiles.texture, "/t/%s.texturec" % name if not margin
                                 else "/t/%s_generated_tiles.texturec" % name)
                self.assertEqual(made, size)
        files = {"t/big.png": png_bytes(41, 20, source),
                 "t/big.textureset": 'texture: "/t/big.png"\ntile_width: 41\ntile_height: 20\n'}
        result, _ = self.run_tool_measured(self.make_game(files), out, "--no-builtins", bound=40)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("big.textureset:2: the picture '/t/big.png' is 41 x 20, larger than 40 x 40, and its 1 tile of "
                      "41 x 20, with a 1-pixel margin, fits no picture within 40 x 40", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    @unittest.skipUnless(has_proto("texture_set_ydf.proto") and has_proto("gameobject_ydf.proto"),
                         "needs the texture set and game object schemas")
    def test_tile_sheets_are_written_only_where_named(self):
        # A sheet that tile sources are cut from draws from their pictures: its own picture is written only
        # where a compiled message or the project file names it, and every picture is decoded once.
        def cut(name):
            return 'texture: "/t/%s.png" tile_width: 2 tile_height: 2\n' % name

        files = {
            "t/only.textureset": cut("only"),
            "t/twice_a.textureset": cut("twice"), "t/twice_b.textureset": cut("twice"),
            "t/prop.textureset": cut("prop"), "t/user.go": 'property_resources: "/t/prop.png"\n',
            "t/cut.textureset": cut("atlas"), "t/frames.textureset": 'texture: "/t/atlas.png" tex_coords: [0, 0, 0, 1, 1, 1, 1, 0]\n',
            "t/proj.textureset": cut("proj"), "game.project": "[custom]\npicture = /t/proj.png\n",
        }
        for name in ("only", "twice", "prop", "atlas", "proj", "plain"):
            files["t/%s.png" % name] = png_bytes(4, 2, lambda x, y: (40 * x, 0, 0, 255))
        out = os.path.join(self.scratch, "named_sheets")
        result, decoded = self.run_tool_measured(self.make_game(files), out, "--no-builtins", "--werror")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(decoded.values()), [1] * 6, decoded)
        written = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, names in os.walk(out) for f in names)
        sets = ["only", "twice_a", "twice_b", "prop", "cut", "proj"]
        self.assertEqual(written, sorted([".qecontent", "game.projectc", "t/user.goc", "t/frames.texturesetc"] +
                                         ["t/%s.texturesetc" % s for s in sets] +
                                         ["t/%s_generated_tiles.texturec" % s for s in sets] +
                                         ["t/%s.texturec" % p for p in ("prop", "atlas", "proj", "plain")]))
        for name in ("prop", "atlas", "proj"):
            self.assertEqual(self.read(out, "/t/%s.texturec" % name), self.read(out, "/t/plain.texturec"))


class CheckTest(ContentTestCase):
    """What the engine would draw otherwise than written (warned about, or refused where it would refuse it), and
    resources written inside others."""

    @unittest.skipUnless(has_proto("particle_ydf.proto"), "needs the particle schema")
    def test_emitters_without_the_curves_that_show_particles_are_warned_about(self):
        head = ('mode: PLAY_MODE_LOOP space: EMISSION_SPACE_WORLD tile_source: "" animation: "" material: "" '
                'max_particle_count: 8 type: EMITTER_TYPE_CIRCLE\n')
        full = "".join("  properties { key: EMITTER_KEY_%s points { y: 1 } }\n" % key
                       for key in ("SPAWN_RATE", "PARTICLE_LIFE_TIME", "PARTICLE_SIZE", "PARTICLE_RED",
                                   "PARTICLE_GREEN", "PARTICLE_BLUE", "PARTICLE_ALPHA"))
        full += "".join("  particle_properties { key: PARTICLE_KEY_%s points { y: 1 } }\n" % key
                        for key in ("SCALE", "RED", "GREEN", "BLUE", "ALPHA"))
        without_size = full.replace("  properties { key: EMITTER_KEY_PARTICLE_SIZE points { y: 1 } }\n", "")
        folder = self.make_game({"fx/a.particlefx":
            'emitters { id: "whole"\n' + head + full + '}\n' +
            # A curve without points is as good as none; the spawn rate and the colours' curves are missing.
            'emitters { id: "dark"\n' + head + full.replace("key: PARTICLE_KEY_ALPHA points { y: 1 }",
                                                              "key: PARTICLE_KEY_ALPHA")
            .replace("  properties { key: EMITTER_KEY_SPAWN_RATE points { y: 1 } }\n", "") + '}\n' +
            # Sized by its animation's frames: no size curve needed.
            'emitters { id: "auto" size_mode: SIZE_MODE_AUTO\n' + head + without_size + '}\n' +
            'emitters { id: "small"\n' + head + without_size + '}\n'})
        result = self.run_tool(folder, os.path.join(self.scratch, "emitters"), "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = [line for line in result.stderr.splitlines() if "has no curve" in line]
        self.assertEqual(len(warnings), 2, result.stderr)
        self.assertIn("a.particlefx:16: emitter 'dark' has no curve (with points) for EMITTER_KEY_SPAWN_RATE, "
                      "PARTICLE_KEY_ALPHA: a missing curve is 0", warnings[0])
        self.assertIn("emitter 'small' has no curve (with points) for EMITTER_KEY_PARTICLE_SIZE:", warnings[1])

    @unittest.skipUnless(has_proto("gui_ydf.proto"), "needs the GUI schema")
    def test_gui_colours_with_a_fourth_number_are_warned_about(self):
        # (lines of the scene, what the warning at their " w:" says, or None)
        cases = [
            ('nodes { id: "faded" color { x: 1 y: 0 z: 0 w: 0.5 } }',
             "node 'faded': the fourth number of color (w: 0.5) is not used: write the opacity as alpha"),
            ('nodes {\n  id: "ringed"\n  outline {\n    x: 1\n    w: 0.25\n  }\n}',
             "node 'ringed': the fourth number of outline (w: 0.25) is not used: write the opacity as outline_alpha"),
            ('nodes { id: "shaded" shadow { x: 1 w: 0 } shadow_alpha: 0.5 }',
             "node 'shaded': the fourth number of shadow (w: 0) is not used: write the opacity as shadow_alpha"),
            ('layouts { name: "Portrait" nodes { id: "faded" color { w: 0.5 } } }',
             "node 'faded': the fourth number of color (w: 0.5) is not used: write the opacity as alpha"),
            ('nodes { id: "opaque" color { x: 1 w: 1 } outline { w: 1.0 } shadow { w: 1 } }', None),
            ('nodes { id: "plain" color { x: 1 y: 1 z: 1 } alpha: 0.5 }', None),
            ('# nodes { id: "gone" color { w: 0.5 } }', None),
            ('nodes { id: "said" text: "color { w: 0.5 }" }', None),
        ]
        text = "".join(lines + "\n" for lines, words in cases)
        expected = []
        for lines, words in cases:
            if words:
                first = text[:text.index(lines)].count("\n") + 1
                expected.append("hud.gui:%d: %s" % (first + lines[:lines.index(" w:")].count("\n"), words))
        out = os.path.join(self.scratch, "gui_colours")
        result = self.run_tool(self.make_game({"ui/hud.gui": text}), out, "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = [line for line in result.stderr.splitlines() if "fourth number" in line]
        self.assertEqual(len(warnings), len(expected), result.stderr)
        for warning, words in zip(warnings, expected):
            self.assertIn(words, warning)

        # The scene means what it says: the numbers stay as written.
        from google.protobuf import text_format
        scene = parse("gui.scene_desc", "gui_ydf.proto", self.read(out, "/ui/hud.guic"))
        self.assertEqual(scene, text_format.Parse(text, type(scene)()))
        self.assertEqual(scene.nodes[0].color.w, 0.5)

    @unittest.skipUnless(has_proto("font_ydf.proto"), "needs the font schema")
    def test_fonts_whose_layer_mask_leaves_out_their_outline_or_shadow_are_warned_about(self):
        outline = "outline_width is %s, but layer_mask (%d) lacks 2 (outline), so no outline is drawn"
        shadow = "a shadow is set (%s), but layer_mask (%d) lacks 4 (shadow), so no shadow is drawn"
        # (the font's own lines, [(line, what the warning there says)])
        cases = [
            ("outline_width: 2", [(1, outline % ("2", 1))]),
            ("size: 24\nlayer_mask: 5\noutline_width: 1.5", [(3, outline % ("1.5", 5))]),
            ("layer_mask: 3\nshadow_y: -2\nshadow_x: 2", [(2, shadow % ("shadow_x, shadow_y", 3))]),
            ("shadow_blur: 2", [(1, shadow % ("shadow_blur", 1))]),
            ("outline_width: 2\nshadow_x: 1\nlayer_mask: 1", [(1, outline % ("2", 1)), (2, shadow % ("shadow_x", 1))]),
            ("outline_width: 2\nshadow_blur: 3\nlayer_mask: 2", [(2, shadow % ("shadow_blur", 2))]),
            ("outline_width: 2 layer_mask: 3", []),
            ("outline_width: 2\nshadow_x: 2\nshadow_y: -2\nshadow_blur: 1\nlayer_mask: 7", []),
            ("shadow_x: 1 layer_mask: 4", []),
            ("outline_width: 0 shadow_x: 0 shadow_y: 0 shadow_blur: 0", []),
            ("# outline_width: 2\nsize: 12", []),
        ]
        head = 'material: "/m.material"\n'
        files = {"fonts/f%d.font" % i: head + text + "\n" for i, (text, _) in enumerate(cases)}
        folder = self.make_game(files)
        result = self.run_tool(folder, os.path.join(self.scratch, "font_layers"), "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)
        # The file as the warning names it, from the game folder on.
        warnings = sorted(re.sub(r"^qecontent: warning: .*?(fonts/f\d+\.font:)", r"\1", line)
                          for line in result.stderr.splitlines() if "lacks" in line)
        expected = sorted("fonts/f%d.font:%d: %s: add %d to layer_mask"
                          % (i, line + 1, words, 2 if "outline" in words else 4)   # + 1: the material's line
                          for i, (_, found) in enumerate(cases) for line, words in found)
        self.assertEqual(warnings, expected, result.stderr)

    @unittest.skipUnless(all(has_proto(p) for p in ("texture_set_ydf.proto", "sprite_ydf.proto", "gui_ydf.proto",
                                                    "particle_ydf.proto", "model_ydf.proto", "rig_ydf.proto")),
                         "needs the schemas of sets and of what names their animations")
    def test_animations_their_sets_lack_are_refused(self):
        # A tile source of two tiles with the animations "idle" and "run", and a rig animation set with "walk".
        game = {"art/hero.png": png_of(8, 4, [(255, 255, 255, 255)] * 32),
                "art/hero.textureset": 'texture: "/art/hero.png" tile_width: 4 tile_height: 4\n'
                                       'animations { id: "idle" start: 0 end: 1 }\n'
                                       'animations { id: "run" start: 1 end: 2 }\n',
                "rig/a.animationset": 'animations { id: hash("walk") duration: 1 sample_rate: 30 }\n',
                "rig/a.rigscene": 'mesh_set: "/rig/a.meshset" animation_set: "/rig/a.animationset"\n',
                "rig/still.rigscene": 'mesh_set: "/rig/a.meshset"\n'}
        sprite = 'textures { sampler: "texture_sampler" texture: "%s" }\ndefault_animation: "%s"\n'
        gui = 'textures { name: "hero" texture: "/art/hero.textureset" }\ntextures { name: "pic" texture: "/art/hero.png" }\n'
        emitter = ('emitters { id: "sparks" mode: PLAY_MODE_ONCE space: EMISSION_SPACE_WORLD max_particle_count: 1 '
                   'type: EMITTER_TYPE_CIRCLE material: "" tile_source: "%s" animation: "%s" }\n')
        their_names = "texture set '/art/hero.textureset' (its animations: 'idle', 'run')"
        cases = [
            # (name, files, where, words)
            ("sprite", {"main/hero.sprite": sprite % ("/art/hero.textureset", "box")},
             "hero.sprite:2: ", "default_animation 'box' is not an animation of the " + their_names),
            ("sprite without a default animation", {"main/hero.sprite": sprite % ("/art/hero.textureset", "")},
             "hero.sprite:2: ", "default_animation '' is not an animation of the " + their_names),
            ("embedded sprite", {"main/crate.go": 'components { id: "s" component: "/main/s.script" }\n'
                                                  'embedded_components {\n  id: "sprite"\n  type: "sprite"\n'
                                                  '  data: "%s"\n}\n' % (sprite % ("/art/hero.textureset", "box"))
                                                  .replace('"', '\\"').replace("\n", "\\n")},
             "crate.go:2: embedded component 'sprite', line 2 of its data: ", "default_animation 'box'"),
            ("gui node", {"ui/hud.gui": gui + 'nodes { id: "ok" texture: "hero/idle" }\nnodes {\n  id: "go"\n'
                                              '  texture: "hero/jump"\n}\n'},
             "hud.gui:4: ", "node 'go' (texture 'hero/jump'): animation 'jump' is not an animation of the " + their_names),
            ("gui layout node", {"ui/hud.gui": gui + 'nodes { id: "ok" texture: "hero/idle" }\n'
                                                     'layouts { name: "Portrait" nodes { id: "ok" texture: "hero/" } }\n'},
             "hud.gui:4: ", "node 'ok' (texture 'hero/'): animation '' is not an animation"),
            ("gui node on a plain picture", {"ui/hud.gui": gui + 'nodes { id: "p" texture: "pic/idle" }\n'},
             "hud.gui:3: ", "node 'p' (texture 'pic/idle'): animation 'idle' is not an animation of the picture "
                            "'/art/hero.png' (only texture sets have animations)"),
            ("particle emitter", {"fx/a.particlefx": emitter % ("/art/hero.textureset", "spark")},
             "a.particlefx:1: ", "emitter 'sparks': animation 'spark' is not an animation of the " + their_names),
            ("model", {"rig/a.model": 'rig_scene: "/rig/a.rigscene" default_animation: "run"\n'},
             "a.model:1: ", "default_animation 'run' is not an animation of the animation set '/rig/a.animationset' "
                            "(its animations: 'walk')"),
            ("model without animations", {"rig/a.model": 'rig_scene: "/rig/still.rigscene" default_animation: "walk"\n'},
             "a.model:1: ", "default_animation 'walk' needs an animation set, but the rig scene '/rig/still.rigscene' "
                            "names none"),
        ]
        for name, files, where, words in cases:
            with self.subTest(name):
                result = self.run_tool(self.make_game(dict(game, **files)), os.path.join(self.scratch, "no_animation"),
                                       "--no-builtins")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("qecontent: error: ", result.stderr)
                self.assertIn(where + words, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

        # The animations the sets have; sets the build does not make (outside the game, or the built-ins left
        # out); a sprite without a set; a node showing a whole texture; an emitter or model naming no animation.
        accepted = {"main/hero.sprite": sprite % ("/art/hero.textureset", "run"),
                    "main/out.sprite": sprite % ("/elsewhere/hero.texturesetc", "box"),
                    "main/builtin.sprite": sprite % ("/builtins/art/hero.textureset", "box"),
                    "main/bare.sprite": 'default_animation: "box"\n',
                    "ui/hud.gui": gui + 'nodes { id: "a" texture: "hero/run" }\nnodes { id: "b" texture: "hero" }\n'
                                        'nodes { id: "c" texture: "pic" }\nnodes { id: "d" texture: "gone/box" }\n',
                    "fx/a.particlefx": emitter % ("/art/hero.textureset", "idle") + emitter % ("", "box"),
                    "rig/a.model": 'rig_scene: "/rig/a.rigscene" default_animation: "walk"\n',
                    "rig/b.model": 'rig_scene: "/rig/still.rigscene"\n'}
        result = self.run_tool(self.make_game(dict(game, **accepted)), os.path.join(self.scratch, "animations"),
                               "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)

    @unittest.skipUnless(has_proto("sprite_ydf.proto") and has_proto("texture_set_ydf.proto"),
                         "needs the sprite and texture set schemas")
    def test_sprites_naming_a_tile_set_are_warned_about(self):
        # The engine never loads a sprite's tile_set: a sprite that names its set there alone shows none of it.
        # The warning names the line and the field that draws the set; --werror stops on it.
        game = {"c/p.png": png_of(2, 1, [(255, 0, 0, 255)] * 2),
                "c/ts.textureset": 'texture: "/c/p.png" tile_width: 1 tile_height: 1\n'
                                   'animations { id: "a" start: 0 end: 1 }\n'}
        manual = "size_mode: SIZE_MODE_MANUAL size { x: 8 y: 8 }\n"
        slot = 'textures { sampler: "texture_sampler" texture: "/c/ts.textureset" }\n'
        instead = ('tile_set \'/c/ts.textureset\' is not used by sprites: the engine neither loads nor draws it; name the '
                   'set in textures instead: textures { sampler: "texture_sampler" texture: "/c/ts.textureset" }')
        cases = [
            # (name, files, the warning or None)
            ("tile_set alone", {"m/a.sprite": 'default_animation: "a"\n' + manual + '# the set\ntile_set: "/c/ts.textureset"\n'},
             "m/a.sprite:4: " + instead),
            ("tile_set beside textures", {"m/a.sprite": 'tile_set: "/c/ts.textureset"\n' + slot + 'default_animation: "a"\n'},
             "m/a.sprite:1: tile_set '/c/ts.textureset' is not used by sprites: the engine neither loads nor draws it; "
             "remove it (the sprite draws the texture sets of its textures)"),
            ("embedded sprite", {"m/b.go": 'embedded_components {\n  id: "s"\n  type: "sprite"\n  data: "%s"\n}\n'
                                           % ('default_animation: \\"a\\"\\ntile_set: \\"/c/ts.textureset\\"\\n')},
             "m/b.go:1: embedded component 's', line 2 of its data: " + instead),
            ("textures alone", {"m/a.sprite": slot + 'default_animation: "a"\n'}, None),
        ]
        for name, files, warning in cases:
            with self.subTest(name):
                folder = self.make_game(dict(game, **files))
                out = os.path.join(self.scratch, "sprite_tile_set")
                result = self.run_tool(folder, out, "--no-builtins")
                self.assertEqual(result.returncode, 0, result.stderr)
                warnings = [line for line in result.stderr.splitlines() if line.startswith("qecontent: warning: ")]
                if warning is None:
                    self.assertEqual(warnings, [])
                    continue
                self.assertEqual(len(warnings), 1, result.stderr)
                self.assertIn(warning, warnings[0])
                result = self.run_tool(folder, out, "--no-builtins", "--werror")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("1 warning(s) treated as errors", result.stderr)

    def test_embedded_components_and_instances_become_resources(self):
        folder = self.make_game({
            "main/player.go": 'components { id: "plain" component: "/main/plain.script" }\n'
                              'embedded_components {\n'
                              '  id: "mover"\n'
                              '  type: "script"\n'
                              '  data: "go.property(\'speed\', 3)\\nfunction init(self) end\\n"\n'
                              '  position { x: 4 }\n'
                              '}\n'
                              'embedded_components { id: "spawner" type: "factory" data: "prototype: \\"/main/player.go\\"" }\n',
            "main/plain.script": "function init(self) end\n",
            "main/main.collection": 'name: "main"\n'
                                    'instances { id: "/player" prototype: "/main/player.go" }\n'
                                    'embedded_instances {\n'
                                    '  id: "/enemy"\n'
                                    '  children: "/player"\n'
                                    '  position { y: 7 }\n'
                                    '  scale3 { x: 2 y: 2 z: 2 }\n'
                                    '  data: \'embedded_components { id: "brain" type: "script" '
                                    'data: "function init(self) print([[brain]]) end" }\'\n'
                                    '}\n',
        })
        out = os.path.join(self.scratch, "embedded_out")
        result = self.run_tool(folder, out, "--no-builtins", "--werror")
        self.assertEqual(result.returncode, 0, result.stderr)

        prototype = decode("game_object.prototype_desc", "gameobject_ydf.proto", self.read(out, "/main/player.goc"))
        self.assertNotIn("embedded_components", prototype)
        self.assertIn('id: "mover"\n  component: "/main/player_generated_mover.scriptc"\n  position {\n    x: 4', prototype)
        self.assertIn('id: "spawner"\n  component: "/main/player_generated_spawner.factoryc"', prototype)
        mover = decode("game_object.lua_module", "lua_ydf.proto", self.read(out, "/main/player_generated_mover.scriptc"))
        self.assertIn("function init(self) end", mover)
        self.assertIn('key: "speed"', mover)   # embedded scripts declare properties like files do
        spawner = decode("game_system.factory_desc", "factory_ydf.proto",
                         self.read(out, "/main/player_generated_spawner.factoryc"))
        self.assertIn('prototype: "/main/player.goc"', spawner)   # paths inside are compiled too

        collection = decode("game_object.collection_desc", "gameobject_ydf.proto", self.read(out, "/main/main.collectionc"))
        self.assertNotIn("embedded_instances", collection)
        enemy = collection.split('id: "/enemy"')[1]
        self.assertIn('prototype: "/main/main_generated_enemy.goc"\n  children: "/player"\n  position {\n    y: 7', enemy)
        self.assertIn("scale3 {\n    x: 2", enemy)
        inner = decode("game_object.prototype_desc", "gameobject_ydf.proto", self.read(out, "/main/main_generated_enemy.goc"))
        self.assertIn('component: "/main/main_generated_enemy_generated_brain.scriptc"', inner)
        brain = decode("game_object.lua_module", "lua_ydf.proto",
                       self.read(out, "/main/main_generated_enemy_generated_brain.scriptc"))
        self.assertIn("print([[brain]])", brain)


class ArchiveTest(ContentTestCase):
    """Archive output, the options that go with it and the refusals of the command line."""

    def test_archive_holds_the_folder_output(self):
        folder = self.compile_folder("for_archive")
        for compress in (False, True):
            archive = os.path.join(self.scratch, "archive_%d" % compress)
            result = self.run_tool(GAME, archive, "--archive", *(["--compress"] if compress else []))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.read(archive, "/game.projectc"), self.read(folder, "/game.projectc"))
            index = self.read(archive, "/game.arci")
            data = self.read(archive, "/game.arcd")
            manifest_bytes = self.read(archive, "/game.qeanifest")
            manifest = decode("resource.manifest_file", "manifest_ydf.proto", manifest_bytes)
            self.assertIn("version: 5", manifest)

            version, count, entry_offset, hash_offset = struct.unpack_from(">I12xIII", index, 0)
            self.assertEqual(version, 6)
            entries = {}
            for i in range(count):
                digest = index[hash_offset + 64 * i:hash_offset + 64 * i + 20]
                word, size, stored = struct.unpack_from(">QII", index, entry_offset + 16 * i)
                offset, flags = word & ((1 << 60) - 1), word >> 60
                blob = data[offset:offset + stored]
                if flags & 2:
                    blob = lz4.block.decompress(blob, uncompressed_size=size)
                entries[digest] = blob

            expected = {}
            for current, _, files in os.walk(folder):
                for name in files:
                    if name.startswith(".") or name == "game.projectc":
                        continue
                    path = os.path.join(current, name)
                    expected["/" + os.path.relpath(path, folder)] = self.read(folder, os.path.relpath(path, folder))
            self.assertTrue(expected)
            for url, content in expected.items():
                self.assertIn(url.encode(), manifest_bytes)
                self.assertEqual(entries.get(hashlib.sha1(content).digest()), content, url)
            compressed = [word >> 60 for word in (struct.unpack_from(">Q", index, entry_offset + 16 * i)[0]
                                                  for i in range(count))]
            self.assertEqual(all(flags == 2 for flags in compressed), compress)

    def test_embed_writes_the_archive_as_cpp(self):
        out = os.path.join(self.scratch, "embedded")
        cpp = os.path.join(self.scratch, "builtins.cpp")
        result = self.run_tool(os.path.join(REPO, "builtins", "content"), out, "--archive", "--no-builtins",
                               "--prefix", "/builtins/", "--embed", cpp)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(cpp) as fh:
            text = fh.read()
        self.assertIn("void GetBuiltins(", text)
        self.assertIn("*index_size = %du;" % len(self.read(out, "/game.arci")), text)
        self.assertIn("*manifest_size = %du;" % len(self.read(out, "/game.qeanifest")), text)

    def test_archive_options_need_the_archive(self):
        # The tool's own refusals end with "qecontent: error:" and status 1, as every other refusal of the tool;
        # a command line the option parser cannot read gets the usage and status 2. --help says both.
        unwritten = os.path.join(self.scratch, "unwritten.cpp")
        cases = [
            # (name, options, status, the last line of the error output)
            ("--compress without --archive", ["--compress"], 1, "qecontent: error: --compress needs --archive"),
            ("--embed without --archive", ["--embed", unwritten], 1, "qecontent: error: --embed needs --archive"),
            ("a prefix without its slashes", ["--prefix", "builtins"], 1,
             "qecontent: error: --prefix must start and end with '/', not 'builtins'"),
            ("an unknown option", ["--zip"], 2, "qecontent.py: error: unrecognized arguments: --zip"),
            ("an option without its value", ["--embed"], 2, "qecontent.py: error: argument --embed: expected one argument"),
        ]
        for name, extra, status, error in cases:
            with self.subTest(name):
                out = os.path.join(self.scratch, "refused")
                result = self.run_tool(GAME, out, *extra)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stderr.splitlines()[-1:], [error], result.stderr)
                self.assertEqual("usage: qecontent.py" in result.stderr, status == 2, result.stderr)
                self.assertFalse(os.path.exists(out), "nothing is written")
                self.assertFalse(os.path.exists(unwritten), "nothing is written")
        result = subprocess.run([sys.executable, TOOL, "--help"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        described = " ".join(result.stdout.split())
        for words in ('print "qecontent: error: ..."', "exit with status 1", 'prints the usage and "qecontent.py: error: ..." '
                      "and exits with status 2"):
            self.assertIn(words, described)


class SourceFormTest(ContentTestCase):
    """How sources may be written: names by hash, hash calls, byte order marks."""

    def test_streams_and_vertex_attributes_are_named_by_hash(self):
        shape = 'shapes { shape_type: SHAPE_TYPE_SPHERE position { } rotation { w: 1 } index: 0 count: 1 %s }\n'
        cases = [
            ("data/mesh.buffer", 'streams { name: "position" value_type: VALUE_TYPE_FLOAT32 value_count: 3 f: 1 f: 2 f: 3 }\n'
                                 'streams { name: "kept" value_type: VALUE_TYPE_UINT8 value_count: 1 name_hash: 7 }\n',
             "game_system.buffer_desc", "buffer_ydf.proto", b"position", "name_hash"),
            ("data/a.model", 'rig_scene: "/data/a.rigscene"\n'
                             'materials { name: "m" material: "/data/m.material"\n'
                             '  attributes { name: "tint" double_values { v: [1, 0, 0, 1] } }\n'
                             '  attributes { name: "kept" name_hash: 7 } }\n',
             "game_system.model", "model_ydf.proto", b"tint", "name_hash"),
            # Shapes that physics.get_shape and set_shape find by id; one without an id gets no hash.
            ("data/a.collisionobject", 'type: COLLISION_OBJECT_TYPE_STATIC mass: 0 friction: 0 restitution: 0 '
                                       'group: "g" embedded_collision_shape {\n' + shape % 'id: "body"' +
                                       shape % 'id: "kept" id_hash: 7' + shape % "" + ' data: [1] }\n',
             "game_system.collision_object_desc", "physics_ydf.proto", b"body", "id_hash"),
            ("data/a.font", 'font: "/data/a.ttf" material: "/data/m.material" size: 12\n'
                            'styles { name: "default" }\nstyles { name: "kept" name_hash: 7 }\n',
             "game_system.font_map", "font_ydf.proto", b"default", "name_hash"),
        ]
        for path, source, message, proto, name, field in cases:
            with self.subTest(path):
                folder = self.make_game({path: source})
                out = os.path.join(self.scratch, os.path.basename(path))
                result = self.run_tool(folder, out, "--no-builtins")
                self.assertEqual(result.returncode, 0, result.stderr)
                text = decode(message, proto, self.read(out, "/" + path + "c"))
                self.assertIn("%s: %d" % (field, hash64(name)), text)
                self.assertIn("%s: 7" % field, text, "a hash written by the author stays")
                if field == "id_hash":
                    self.assertEqual(text.count("id_hash:"), 2, text)

    def test_ids_may_be_written_as_hash_calls(self):
        # Outside strings and comments only; an id written as a number stays.
        folder = self.make_game({"data/a.animationset": '# hash("comment")\n'
                                                        'animations { id: hash("wave") duration: 1 sample_rate: 30\n'
                                                        '  tracks { bone_id: hash( \'arm\' ) }\n'
                                                        '  event_tracks { event_id: 7 } }\n',
                                 "data/a.rigscene": 'mesh_set: "/data/hash(\\"x\\").meshset"\n'})
        out = os.path.join(self.scratch, "hash_ids")
        result = self.run_tool(folder, out, "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)
        text = decode("rig.animation_set", "rig_ydf.proto", self.read(out, "/data/a.animationsetc"))
        self.assertIn("id: %d" % hash64(b"wave"), text)
        self.assertIn("bone_id: %d" % hash64(b"arm"), text)
        self.assertIn("event_id: 7", text)
        scene = decode("rig.rig_scene", "rig_ydf.proto", self.read(out, "/data/a.rigscenec"))
        self.assertIn('hash(\\"x\\")', scene)

    def test_text_sources_may_start_with_a_byte_order_mark(self):
        # As Windows editors save UTF-8: each compiles to what the same text
        # without the mark compiles to (a property on line 1 included).
        cases = [
            ("game.project", "[display]\r\nwidth = 960\r\n", "/game.projectc"),
            ("main/a.factory", 'prototype: "/main/b.go"\n', "/main/a.factoryc"),
            ("main/c.script", 'go.property("speed", 3)\nfunction init(self) end\n', "/main/c.scriptc"),
        ]
        for path, text, compiled in cases:
            with self.subTest(path):
                outputs = []
                for mark in (b"", b"\xef\xbb\xbf"):
                    folder = self.make_game({path: mark + text.encode("utf-8"), "main/b.go": ""})
                    out = os.path.join(folder, "out")
                    result = self.run_tool(folder, out, "--no-builtins")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    outputs.append(self.read(out, compiled))
                self.assertEqual(outputs[0], outputs[1])
                self.assertNotIn(b"\xef\xbb\xbf", outputs[1])


class BadInputTest(ContentTestCase):
    """Broken sources are refused, naming the file and line."""

    def test_bad_inputs_fail_naming_the_file(self):
        lua_check = bool(LUAJIT and shutil.which(LUAJIT))
        cases = [
            # (name, files, file the error must name, words the error must hold)
            ("malformed text", {"main/a.collection": 'name: "a"\ninstances { id: }\n'}, "a.collection", "line 2"),
            ("unknown field", {"main/b.go": 'components { id: "x" component: "/y.script" colour: 1 }\n'}, "b.go", "colour"),
            ("required field missing", {"main/c.collection": 'instances { id: "/x" prototype: "/x.go" }\n'},
             "c.collection", "name"),
            ("bad enum", {"main/d.input_binding": 'key_trigger { input: KEY_NOPE action: "x" }\n'},
             "d.input_binding", "KEY_NOPE"),
            ("project syntax", {"game.project": "[display]\nwidth 960\n"}, "game.project:2", "key = value"),
            ("project section", {"game.project": "[display\n"}, "game.project:1", "section"),
            ("project twice", {"game.project": "[a]\nb = 1\nb = 2\n"}, "game.project:3", "a.b"),
            ("property not literal", {"main/e.script": 'go.property("speed", 1 + 2)\n'}, "e.script:1", "literal"),
            ("property twice", {"main/f.script": 'go.property("a", 1)\ngo.property("a", 2)\n'}, "f.script:2", "twice"),
            ("not utf-8", {"main/g.go": "components { id: \"\xff\" }"}, "g.go", None),
            ("glsl without version", {"m/s.vp": "void main() {}\n", "m/s.fp": "#version 330\nvoid main() {}\n",
                                      "m/s.material": 'name: "s" vertex_program: "/m/s.vp" fragment_program: "/m/s.fp"\n'},
             "s.vp", "#version"),
            ("sampler array of unknown size", {"m/u.vp": "#version 330\nvoid main() {}\n",
                                               "m/u.fp": "#version 330\n#define N 2\nuniform sampler2D maps[N];\n",
                                               "m/u.material": 'name: "u" vertex_program: "/m/u.vp" fragment_program: "/m/u.fp"\n'},
             "u.fp", "'maps' needs a literal size"),
            ("material stage missing", {"m/t.material": 'name: "t" vertex_program: "/m/t.vp" fragment_program: "/m/t.fp"\n'},
             "t.material", "/m/t.vp"),
            # Embedded resources: the outer file and the line of the entry are named.
            ("embedded type unknown", {"main/i.go": 'components { id: "a" component: "/a.x" }\n'
                                                    'embedded_components { id: "s" type: "nosuchtype" data: "" }\n'},
             "i.go:2", "'nosuchtype'"),
            ("embedded data malformed", {"main/j.collection": 'name: "j"\n# embedded_instances { }\n'
                                                            'embedded_instances {\n  id: "/e"\n  data: "components { id: }"\n}\n'},
             "j.collection:3: embedded instance '/e'", "line 1"),
            ("embedded id twice", {"main/k.go": 'components { id: "s" component: "/a.x" }\n'
                                                'embedded_components { id: "s" type: "script" data: "" }\n'},
             "k.go:2", "'s'"),
        ]
        # Numbers their fields cannot hold: floats past the 32-bit range (the engine's floats), integers
        # past 32 bits, and numbers that are not finite where nothing infinite means anything.
        too_big = "is beyond the range of a 32-bit float"
        program = {"m/s.vp": "#version 330\nvoid main() {}\n",
                   "m/s.material": 'name: "s" vertex_program: "/m/s.vp" fragment_program: "/m/s.fp"\n'}
        cases += [
            ("float list past the float range", {"t/a.textureset": 'texture: "/t/p.png"\ntex_coords: [0, 0, 0, 0,\n'
                                                                   '  0, 0, 1e39, 0]\n'},
             "a.textureset", "line 3: tex_coords: '1e39' " + too_big),
            ("float list past every float", {"t/b.textureset": 'tex_dims: [1, -1e999]\n'},
             "b.textureset", "line 1: tex_dims: '-1e999' " + too_big),
            ("hexadecimal past every float", {"t/c.textureset": 'tex_dims: [0x1%s]\n' % ("0" * 300)},
             "c.textureset", "line 1: tex_dims: '0x1000"),
            ("float bytes not finite", {"t/d.textureset": '# NaN at number 2\n'
                                                          'tex_coords: "\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\300\\177"\n'},
             "d.textureset", "line 2: tex_coords: number 2 is nan"),
            ("frame larger than a size", {"t/e.textureset": 'width: 4000000000 height: 1\n'
                                                            'animations { id: "wide" start: 0 end: 1 }\n'
                                                            'tex_coords: [0, 0, 0, 0, 3e38, 0, 0, 0]\n'},
             "e.textureset", "animation 'wide': its first frame's tex_coords span"),
            ("text float past the float range", {"main/a.sprite": 'default_animation: "a"\noffset: 1e39\n'},
             "a.sprite", "line 2: offset: '1e39' " + too_big),
            ("text float list past the float range", {"t/f.textureset": 'collision_hull_points: [0, 0,\n 2, -5e38]\n'},
             "f.textureset", "line 2: collision_hull_points: '-5e38' " + too_big),
            ("nested text float past the float range",
             {"fx/a.particlefx": 'emitters {\n  mode: PLAY_MODE_ONCE space: EMISSION_SPACE_WORLD tile_source: "" '
                                 'animation: "" material: "" max_particle_count: 1 type: EMITTER_TYPE_CIRCLE\n'
                                 '  properties { key: EMITTER_KEY_SPAWN_RATE points { x: 0 y: 4e38 } }\n}\n'},
             "a.particlefx", "line 3: y: '4e38' " + too_big),
            ("property past the float range", {"main/m.script": '\ngo.property("far", 1e39)\n'},
             "m.script:2", "'1e39' " + too_big),
            ("hexadecimal property", {"main/n.script": 'go.property("far", 0x%s)\n' % ("f" * 300)},
             "n.script:1", too_big),
            ("vector property past the float range", {"main/o.script": 'go.property("v", vmath.vector3(1, -1e39, 0))\n'},
             "o.script:1", "'-1e39' " + too_big),
            ("binding past 32 bits", dict(program, **{
                "m/s.fp": "#version 330\nlayout(binding = 4294967296) uniform sampler2D t;\nvoid main() {}\n"}),
             "s.fp", "the binding is 4294967296, more than 4294967295"),
            ("array size past 32 bits", dict(program, **{
                "m/s.fp": "#version 330\nuniform vec4 many[99999999999];\nvoid main() {}\n"}),
             "s.fp", "the array 'many' has the size 99999999999, more than 4294967295"),
            ("uniform block past 32 bits", dict(program, **{
                "m/s.fp": "#version 330\nuniform Big { vec4 a[200000000]; vec4 b[200000000]; };\nvoid main() {}\n"}),
             "s.fp", "'Big' takes 6400000000 bytes, more than 4294967295"),
            ("work group past 32 bits", {"m/c.cp": "#version 430\nlayout(local_size_x = 8, local_size_y = 4294967296) in;\n"
                                                   "void main() {}\n",
                                         "m/c.compute": 'compute_program: "/m/c.cp"\n'},
             "c.cp", "local_size_y is 4294967296, more than 4294967295"),
        ]
        if lua_check:
            cases.append(("lua syntax", {"main/h.script": "function init(self)\n  local x = = 1\nend\n"}, "h.script",
                          "line 2"))
            cases.append(("embedded lua syntax", {"main/l.go": 'embedded_components { id: "s" type: "script" '
                                                                'data: "\\nlocal x = = 1" }\n'},
                          "l.go:1: embedded component 's'", "line 2"))
            # string.dump(loadstring("return 1")) of LuaJIT 2.1: bytecode is the tool's own output, never a source.
            cases.append(("lua bytecode", {"main/i.lua": "\x1bLJ\x02\x08\x08return 1\x15\x02\x00\x01\x00\x00\x00\x02"
                                                         "\x03\x00\x01)\x00\x01\x00L\x00\x02\x00\x01\x01\x00\x00"},
                          "i.lua", "wrong mode"))
        for name, files, where, words in cases:
            with self.subTest(name):
                if name == "not utf-8":
                    folder = tempfile.mkdtemp(dir=self.scratch)
                    os.makedirs(os.path.join(folder, "main"))
                    with open(os.path.join(folder, "main", "g.go"), "wb") as fh:
                        fh.write(b'components { id: "\xff" }')
                else:
                    folder = self.make_game(files)
                out = os.path.join(self.scratch, "bad_" + name.replace(" ", "_"))
                result = self.run_tool(folder, out, "--no-builtins")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("qecontent: error: ", result.stderr)
                self.assertIn(where, result.stderr)
                if words:
                    self.assertIn(words, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(out), "nothing is written on failure")

    def test_required_fields_missing_name_the_line_of_their_message(self):
        transform = "rotation { w: 1 } translation { } scale { x: 1 y: 1 z: 1 }"
        mesh = "aabb_min { } aabb_max { x: 1 y: 1 }"
        cases = [
            # (name, files, where the error must point, the fields it names)
            ("the second mesh of a model", {"r/a.meshset": 'models {\n  id: 1\n  local { %s }\n  meshes { %s }\n'
                                                           '  # meshes {\n  meshes {\n    positions: [0, 0, 0]\n  }\n}\n'
                                                           % (transform, mesh)},
             "a.meshset:6:", "models[0].meshes[1].aabb_min, models[0].meshes[1].aabb_max"),
            ("a mesh of a list of models", {"r/b.meshset": 'models: [{ id: 1 local { %s } },\n'
                                                           '  { id: 2 local { %s }\n    meshes: [{ %s }, {\n  }] }]\n'
                                                           % (transform, transform, mesh)},
             "b.meshset:3:", "models[1].meshes[1].aabb_min"),
            ("a transform without its scale", {"r/c.skeleton": 'bones { parent: 4294967295 id: 1 name: "a"\n'
                                                               '  local { %s } world { %s }\n'
                                                               '  inverse_bind_pose {\n    rotation { }\n'
                                                               '    translation { } } }\n' % (transform, transform)},
             "c.skeleton:3:", "bones[0].inverse_bind_pose.scale"),
            ("a field of the whole file", {"main/d.collection": '# a level\n\ninstances { id: "/x" prototype: "/x.go" }\n'},
             "d.collection:1:", "name"),
            ("an embedded component", {"main/e.go": '# a hero\nembedded_components { id: "m" type: "model"\n'
                                                    '  data: "rig_scene: \\"/r/a.rigscene\\"\\nmaterials {\\n  name: \\"s\\" }" }\n'},
             "e.go:2: embedded component 'm', line 2 of its data:", "materials[0].material"),
            # An embedded entry lacks a field of its own: the entry's line and the field as the text names it.
            ("an embedded instance without its id", {"main/f.collection": 'name: "f"\n\nembedded_instances { data: "" }\n'},
             "f.collection:3:", "embedded_instances[0].id"),
            ("an embedded component without its data", {"main/g.go": 'embedded_components {\n  id: "s" type: "script"\n}\n'},
             "g.go:1:", "embedded_components[0].data"),
            ("an embedded component without its id", {"t/b.go": 'components { id: "c" component: "/t/c.script" }\n'
                                                                'embedded_components { type: "script" data: "" }\n',
                                                      "t/c.script": ""},
             "b.go:2:", "embedded_components[0].id"),
            ("the second embedded component without its type", {"main/h.go": 'embedded_components { id: "a" type: "script"'
                                                                              ' data: "" }\n# one more\n'
                                                                              'embedded_components {\n  id: "b" data: ""\n}\n'},
             "h.go:3:", "embedded_components[1].type"),
        ]
        for name, files, where, fields in cases:
            with self.subTest(name):
                result = self.run_tool(self.make_game(files), os.path.join(self.scratch, "missing"), "--no-builtins")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("%s required fields missing: %s" % (where, fields), result.stderr)

    @unittest.skipUnless(has_proto("rig_ydf.proto"), "needs the mesh set schema")
    def test_mesh_indices_must_name_vertices_in_their_format(self):
        # Three vertices; the engine refuses a mesh set (and every collection that holds it) with an index
        # past them, as 2-byte indices read as 4-byte ones are.
        mesh = ('aabb_min { } aabb_max { x: 1 y: 1 }\n    positions: [0, 0, 0, 1, 0, 0, 0, 1, 0]\n'
                '    indices: "%s"%s\n')
        transform = "rotation { w: 1 } translation { } scale { x: 1 y: 1 z: 1 }"
        short = "\\000\\000\\001\\000\\002\\000\\000\\000"
        wide = "\\000\\000\\000\\000\\001\\000\\000\\000\\002\\000\\000\\000"
        cases = [
            # (name, indices, format, error or None: it compiles)
            ("2-byte indices", short, "", None),
            ("4-byte indices", wide, " indices_format: INDEXBUFFER_FORMAT_32", None),
            ("2-byte indices read as 4-byte ones", short, " indices_format: INDEXBUFFER_FORMAT_32",
             "a.meshset:8: models[0].meshes[1]: index 65536 at 0 is not below the vertex count 3 (indices_format "
             "INDEXBUFFER_FORMAT_32: 4 bytes an index)"),
            ("an index past the vertices", "\\000\\000\\003\\000", "",
             "a.meshset:8: models[0].meshes[1]: index 3 at 1 is not below the vertex count 3"),
            ("6 bytes read as 4-byte indices", "\\000\\000\\001\\000\\002\\000", " indices_format: INDEXBUFFER_FORMAT_32",
             "a.meshset:8: models[0].meshes[1]: the indices hold 6 bytes, not a whole number of 4-byte indices "
             "(indices_format INDEXBUFFER_FORMAT_32)"),
        ]
        for name, indices, index_format, error in cases:
            with self.subTest(name):
                text = ('models {\n  id: 1 local { %s }\n  meshes { %s  }\n  # the mesh under test\n  meshes {\n    %s'
                        '  }\n}\n' % (transform, mesh % (short, ""), mesh % (indices, index_format)))
                result = self.run_tool(self.make_game({"r/a.meshset": text}), os.path.join(self.scratch, "indices"),
                                       "--no-builtins")
                if error is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    continue
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("qecontent: error: ", result.stderr)
                self.assertIn(error, result.stderr)


class EdgeCaseTest(ContentTestCase):
    """Inputs at the edges: numbers, paths no source makes, every GLSL uniform type; output folders, schemas and
    modules the run lacks."""

    def test_numbers_at_the_edge_of_their_fields_compile(self):
        # The largest float, an infinity written as such in a text field, the largest binding.
        folder = self.make_game({
            "main/a.script": 'go.property("big", 3.4028235e38)\ngo.property("v", vmath.vector3(-3.4028235e38))\n',
            "main/a.sprite": 'default_animation: "a"\noffset: -3.4028235e38 playback_rate: inf\n',
            "t/a.textureset": 'tex_dims: [3.4028235e38, 0x%s]\n' % ("f" * 8),
            "m/s.vp": "#version 330\nvoid main() {}\n",
            "m/s.fp": "#version 330\nlayout(binding = 4294967295) uniform sampler2D t;\nvoid main() {}\n",
            "m/s.material": 'name: "s" vertex_program: "/m/s.vp" fragment_program: "/m/s.fp"\n'})
        out = os.path.join(self.scratch, "edge_numbers")
        result = self.run_tool(folder, out, "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)
        sprite = parse("game_system.sprite_desc", "sprite_ydf.proto", self.read(out, "/main/a.spritec"))
        self.assertEqual((sprite.offset, sprite.playback_rate), (-3.4028234663852886e38, float("inf")))
        self.assertIn("binding: 4294967295", decode("graphics.shader_desc", "graphics_ydf.proto", self.read(out, "/m/s.spc")))

    def test_paths_that_no_source_makes_are_warned_about(self):
        folder = self.make_game({
            "main/player.script": "function init(self) end\n",
            "main/data.json": "{}\n",
            "main/player.go": 'components { id: "a" component: "/main/player.scrpt" }\n'
                              'components { id: "b" component: "/main/missing.script" }\n'
                              'components { id: "c" component: "/main/data.jsn" }\n'
                              'components { id: "d" component: "/main/player.script" }\n'
                              'property_resources: "/main/data.json"\n',
        })
        out = os.path.join(self.scratch, "references_out")
        result = self.run_tool(folder, out, "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)
        warnings = [line for line in result.stderr.splitlines() if line.startswith("qecontent: warning: ")]
        self.assertEqual(len(warnings), 3, result.stderr)
        for wanted in ("refers to '/main/player.scrpt', which no source makes (is '/main/player.script' meant?)",
                       "refers to '/main/missing.scriptc', which no source makes",
                       "refers to '/main/data.jsn', which no source makes"):
            self.assertTrue(any(wanted in line and "player.go" in line for line in warnings), wanted)
        result = self.run_tool(folder, out, "--no-builtins", "--werror")
        self.assertEqual(result.returncode, 1)
        self.assertIn("3 warning(s) treated as errors", result.stderr)

    @unittest.skipUnless(has_proto("material_ydf.proto"), "needs the material schema")
    def test_every_glsl_uniform_type_is_accepted(self):
        vertex = ("#version 330\n"
                  "in vec4 position;\n"
                  "in ivec2 cell;\n"
                  "in vec2 texcoord0;\n"
                  "struct Light { vec3 direction; float strength; };\n"
                  "uniform ivec2 grid;\n"
                  "uniform uvec3 mask;\n"
                  "uniform bvec2 flags;\n"
                  "uniform mat3x2 skew;\n"
                  "uniform Light sun;\n"
                  "uniform float a, b[2];\n"
                  "uniform vec2 shift = vec2(1.0, 2.0), other;\n"
                  "#define N 4\n"
                  "uniform vec4 many[N];\n"
                  "uniform Scene {\n"
                  "  layout(row_major) mat4 view;\n"
                  "  ivec4 counts;\n"
                  "  bvec3 toggles;\n"
                  "  mat2x3 bend;\n"
                  "  Light lights[2];\n"
                  "  float tail;\n"
                  "  layout(row_major) mat2x3 tilt;\n"
                  "  float end;\n"
                  "} scene;\n"
                  "void main() { gl_Position = scene.view * position; }\n")
        fragment = ("#version 330\n"
                    "out vec4 color_out;\n"
                    "uniform isampler2D ids;\n"
                    "uniform usampler3D volume;\n"
                    "uniform sampler2DShadow shadow, shadow2;\n"
                    "uniform samplerCubeShadow cube_shadow;\n"
                    "uniform sampler2DArray layers[2];\n"
                    "uniform samplerBuffer table;\n"
                    "void main() { color_out = vec4(1.0); }\n")
        folder = self.make_game({"m/s.vp": vertex, "m/s.fp": fragment,
                                 "m/s.material": 'name: "s" vertex_program: "/m/s.vp" fragment_program: "/m/s.fp"\n'})
        out = os.path.join(self.scratch, "glsl_out")
        result = self.run_tool(folder, out, "--no-builtins")
        self.assertEqual(result.returncode, 0, result.stderr)
        reflection = decode("graphics.shader_desc", "graphics_ydf.proto", self.read(out, "/m/s.spc")).split("reflection {")[1]

        def entry(kind, name):
            for block in reflection.split("\n  %s {\n" % kind)[1:]:
                if block.startswith('    name: "%s"\n' % name):
                    return block.split("\n  }")[0]
            self.fail("no %s '%s' in\n%s" % (kind, name, reflection))

        # Textures: every sampler is bound, typed by its dimension where a shader type exists.
        for name, shader_type in (("ids", "SHADER_TYPE_SAMPLER2D"), ("volume", "SHADER_TYPE_SAMPLER3D"),
                                  ("shadow", "SHADER_TYPE_SAMPLER2D"), ("shadow2", "SHADER_TYPE_SAMPLER2D"),
                                  ("cube_shadow", "SHADER_TYPE_SAMPLER_CUBE"), ("layers", "SHADER_TYPE_SAMPLER2D_ARRAY"),
                                  ("table", "SHADER_TYPE_UNKNOWN")):
            self.assertIn("shader_type: %s" % shader_type, entry("textures", name), name)
        self.assertIn("element_count: 2", entry("textures", "layers"))
        self.assertEqual(len({entry("textures", n).split("binding: ")[1].split("\n")[0]
                              for n in ("ids", "volume", "shadow", "shadow2", "cube_shadow", "layers", "table")}), 7)
        # Inputs keep their order, whatever their type.
        self.assertIn("binding: 1", entry("inputs", "cell"))
        self.assertIn("binding: 2", entry("inputs", "texcoord0"))
        # std140: mat4 0, ivec4 64, bvec3 80, mat2x3 96 (2 columns of 16), Light[2] 128 (2 x 16), float 160,
        # row-major mat2x3 176 (3 rows of 16), float 224.
        def offsets(type_name):
            text = reflection.split('types {\n    name: "%s"' % type_name)[1].split("\n  }")[0]
            return {m.group(1): int(m.group(2)) for m in re.finditer(r'name: "(\w+)"\n(?:(?!\s*name:).*\n)*?\s*offset: (\d+)', text)}
        self.assertEqual(offsets("Scene"), {"view": 0, "counts": 64, "toggles": 80, "bend": 96, "lights": 128, "tail": 160,
                                             "tilt": 176, "end": 224})
        self.assertEqual(offsets("Light"), {"direction": 0, "strength": 12})
        self.assertIn("block_size: 240", entry("uniform_buffers", "Scene"))
        # The structure comes before the block that holds it, and the member names it.
        self.assertLess(reflection.index('name: "Light"\n    name_hash'), reflection.index('types {\n    name: "Scene"'))
        lights = reflection.split('name: "lights"')[1].split("offset")[0]
        self.assertIn("type_index: 0\n        use_type_index: true", lights)

    def test_foreign_output_folder_is_left_alone(self):
        out = tempfile.mkdtemp(dir=self.scratch)
        keep = os.path.join(out, "precious.txt")
        with open(keep, "w") as fh:
            fh.write("mine")
        result = self.run_tool(GAME, out)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not written by this tool", result.stderr)
        self.assertTrue(os.path.exists(keep))
        # Never into the sources themselves.
        source = self.make_game({"a.go": "", "CMakeLists.txt": "ignored"})
        result = self.run_tool(source, source, "--no-builtins")
        self.assertEqual(result.returncode, 1)
        self.assertIn("must not hold the sources", result.stderr)
        self.assertEqual(sorted(os.listdir(source)), ["CMakeLists.txt", "a.go"])
        # A folder the tool wrote is replaced whole: stale files go.
        again = self.compile_folder("twice")
        stale = os.path.join(again, "stale.goc")
        open(stale, "w").close()
        self.compile_folder("twice")
        self.assertFalse(os.path.exists(stale))

    def test_schema_missing_from_the_proto_path(self):
        types = os.path.join(self.scratch, "missing_types.txt")
        with open(types, "w") as fh:
            fh.write("widget widgetc widget_ydf.proto game_system.widget_desc\n")
        folder = self.make_game({"a.widget": "x: 1\n"})
        result = self.run_tool(folder, os.path.join(self.scratch, "missing_out"), "--no-builtins", types=types)
        self.assertEqual(result.returncode, 1)
        self.assertIn("a.widget", result.stderr)
        self.assertIn("widget_ydf.proto", result.stderr)

    def test_a_python_without_the_modules_the_run_needs_is_named_in_one_line(self):
        # A package first on the path that fails to import stands for a module the interpreter lacks.
        # (package hidden, extra arguments, the module and Debian package the error names, or None: it compiles)
        cases = [
            ("google", [], "google.protobuf", "python3-protobuf"),
            ("google", ["--archive"], "google.protobuf", "python3-protobuf"),
            ("lz4", ["--archive", "--compress"], "lz4.block", "python3-lz4"),
            ("lz4", ["--archive"], "lz4.block", "python3-lz4"),
            ("lz4", [], None, None),   # a folder of compiled files needs no LZ4
        ]
        game = self.make_game({"main/player.go": "", "data/level.txt": "1 2 3\n"})
        for hidden, extra, module, package in cases:
            with self.subTest(hidden=hidden, extra=extra):
                shadow = tempfile.mkdtemp(dir=self.scratch)
                os.makedirs(os.path.join(shadow, hidden))
                with open(os.path.join(shadow, hidden, "__init__.py"), "w") as fh:
                    fh.write("raise ImportError('hidden by the test')\n")
                out = os.path.join(self.scratch, "no_%s_%d" % (hidden, len(extra)))
                result = subprocess.run([sys.executable, TOOL, game, out, "--no-builtins", "--proto-path", PROTO_PATH,
                                         "--protoc", PROTOC, "--types", self.types] + extra,
                                        capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=shadow))
                if module is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(os.path.isfile(os.path.join(out, "data", "level.txt")))
                    continue
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, "qecontent: error: this Python (%s) has no module %s, which Debian's "
                                 "package %s installs for /usr/bin/python3\n" % (sys.executable, module, package))
                self.assertFalse(os.path.exists(out), "nothing is written")


def check_groups():
    """ctest runs the classes whose line reads `class <name>(ContentTestCase):` (tools/CMakeLists.txt): a test
    class of another shape would run never, or twice through a subclass."""
    for name, value in sorted(globals().items()):
        if isinstance(value, type) and issubclass(value, unittest.TestCase) and value is not ContentTestCase:
            if value.__bases__ != (ContentTestCase,):
                sys.exit("test_qecontent.py: the test class %s must derive from ContentTestCase alone" % name)


if __name__ == "__main__":
    check_groups()
    unittest.main(verbosity=2)
