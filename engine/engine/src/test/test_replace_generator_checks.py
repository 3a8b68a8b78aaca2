#!/usr/bin/python3
"""What the replacement generator's runner (replace_generator.py) reads from
a run's log, on lines as the engines print them: the lines that fail a run
beyond crashes and reports ("<unknown>" for a resource, errors of the
generator's own scripts, the emitter-limit warning), the check counts, and
--require-checks over the runs of each engine. Needs no display."""
import contextlib
import io
import os
import sys
import tempfile
import unittest
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import replace_generator as gen  # noqa: E402

URL_LINE = ("ERROR:GAMESYS: Collection proxy already loaded: '/gen/level.collectionc' Message '<unknown>' "
            "sent from gen:<unknown>#<unknown> to gen:<unknown>#<unknown>.")
MISSING_LINE = ("ERROR:GAMEOBJECT: Instance '<unknown>' could not be found when dispatching message '<unknown>' "
                "sent from gen:<unknown>#<unknown>")
TRACEBACK = ["stack traceback:", "  [C]:-1: in function error", '  [string "/gen/gen.lua"]:269: in function run', ""]


class LogFailures(unittest.TestCase):
    def kinds(self, lines, release):
        """The failures' first words, one a failure."""
        return [failure.split(" (")[0] for failure in gen.log_failures(lines, release)]

    def test_unknown_resources(self):
        unknown = "a log line names a resource '<unknown>'"
        # (line, fails on the release engine, fails on the development engine)
        cases = [
            ("ERROR:GAMEOBJECT: Failed to load the script <unknown> (2).", True, True),
            ("ERROR:GAMESYS: Sprite <unknown>: the file could not be decoded.", True, True),
            ("ERROR:GAMESYS: Unable to decode the material <unknown material resource>", True, True),
            ("WARNING:RENDER: Entire font glyph cache (8 x 8) is filled. Consider increasing the cache for <unknown>",
             True, True),
            # Hashes the release engine keeps without text.
            (URL_LINE, False, True),
            (MISSING_LINE, False, True),
            ("ERROR:GAMEOBJECT: Could not send message to <unknown>:/driver#script", False, True),
            ("ERROR:GAMESYS: Font style '<unknown>' is unavailable; using no base style", False, True),
            # A stream name: a script's hash value, whose text the development engine forgets once it is collected.
            ("ERROR:YLIB: Stream mismatch: src(name: <unknown>, offset: 0, type: VALUE_TYPE_FLOAT32, count: 3) != "
             "dst(name: <unknown>, offset: 0, type: VALUE_TYPE_FLOAT32, count: 3)", False, False),
            ("ERROR:GAMEOBJECT: Component '<unknown>#<unknown>' could not be found when dispatching message '<unknown>' "
             "sent from gen:<unknown>#<unknown>", False, True),
            ("ERROR:SCRIPT: Could not get texture type resource: <unknown>", False, True),
            ("ERROR:SCRIPT: Texture '<unknown>' is not a valid texture handle.", False, True),
            # A path in a line of hashes still counts.
            (URL_LINE.replace("'/gen/level.collectionc'", "<unknown>"), True, True),
            # A post that reaches no receiver names its hashes in hex where the engine has no text for them:
            # "<unknown>" there, even for a spawned id whose text went with the script's last value of it, is a
            # fault on the development engine.
            ("ERROR:GAMEOBJECT: Instance '<unknown>' could not be found when dispatching message 'gen_kid' sent from "
             "level_other:/keeper#script", False, True),
            ("ERROR:GAMEOBJECT: Instance '<unknown>' could not be found when dispatching message 'acquire_input_focus' "
             "sent from gen:<unknown>#script", False, True),
            ("ERROR:GAMEOBJECT: Instance '48e8f70604498e02' could not be found when dispatching message 'gen_kid' "
             "sent from gen:6d2b1e3c9a0f4411#script", False, False),
            # The development engine's hash without text, and a named path.
            ("ERROR:GAMEOBJECT: Instance '<unknown:1234>' could not be found", False, False),
            ("ERROR:GAMEOBJECT: Failed to load the script /gen/actor.scriptc (2).", False, False),
        ]
        for line, release, development in cases:
            self.assertEqual([unknown] if release else [], self.kinds([line], True), line)
            self.assertEqual([unknown] if development else [], self.kinds([line], False), line)

    def test_errors_of_the_generators_scripts(self):
        raised = "the generator's own scripts raised"
        render = ('ERROR:SCRIPT: [string "/gen/passes.lua"]:28: Render target \'(asset 1 type=ASSET_TYPE_RENDER_TARGET)\' '
                  "does not have a texture for the specified buffer type (type=BUFFER_TYPE_COLOR0_BIT).")
        cases = [
            ([render] + TRACEBACK, True),
            # Named only by the traceback.
            (["ERROR:SCRIPT: attempt to index a nil value"] + TRACEBACK, True),
            # Raised on purpose by a step.
            (["ERROR:SCRIPT: gen: step 53 raises"] + TRACEBACK, False),
            # Another game's script, and a /gen/ path in the next log line.
            (["ERROR:SCRIPT: [string \"/main/a.lua\"]:3: oops", "INFO:RESOURCE: /gen/hud.guic was successfully reloaded."],
             False),
            (["DEBUG:SCRIPT: gen: frame 9, step 4 refused: [string \"/gen/gen.lua\"]:157: The resource was not found"], False),
            # A script given damaged bytes that still compiled raises from its own source: not the generator's.
            (["DEBUG:SCRIPT: gen: frame 150, final (level): step 38 set /gen/actor.scriptc /gen/actor_alt.scriptc bits "
              "flipped at 646/1000 bit 1",
              "ERROR:SCRIPT: [string \"/gen/actor_alt.script\"]:2: attempt to call global 'rgquire' (a nil value)"] + TRACEBACK,
             False),
            (["DEBUG:SCRIPT: gen: frame 39, render on_message (render): step 5 set /gen/hud.gui_scriptc "
              "/gen/hud_alt.gui_scriptc bits flipped at 853/1000 bit 5",
              "ERROR:SCRIPT: [string \"/gen/hud_alt.guiscript\"]:3: attempt to index global 'init' (a nil value)"] + TRACEBACK,
             False),
            # The damage changed the source's name too.
            (["DEBUG:SCRIPT: gen: frame 29, on_input (actor): step 12 set /gen/level.scriptc /gen/level.scriptc bits "
              "flipped at 588/1000 bit 4",
              "ERROR:SCRIPT: [string \"/gen/level.skript\"]:2: module 'ge~.scripts' not found:"] + TRACEBACK, False),
            (["DEBUG:SCRIPT: gen: frame 29, on_input (actor): step 12 set /gen/level.scriptc /gen/level.scriptc bits "
              "flipped at 588/1000 bit 4",
              "ERROR:SCRIPT: [string \"/gen/leval.script\"]:2: attempt to call a nil value"] + TRACEBACK, False),
            (["DEBUG:SCRIPT: gen: frame 40, gui on_reload (gui): step 7 set /gen/hud.gui_scriptc /gen/hud.gui_scriptc bits "
              "flipped at 12/1000 bit 3",
              "ERROR:SCRIPT: [string \"/gen/hud&gui_script\"]:2: attempt to call global 'reuuire' (a nil value)"] + TRACEBACK,
             False),
            # A source name Lua shortened at a line break the damage made.
            (["DEBUG:SCRIPT: gen: frame 110, final (deleted): step 48 set /gen/level.scriptc /gen/level.scriptc bits "
              "flipped at 850/1000 bit 6, 604/1000 bit 3, 747/1000 bit 5",
              "ERROR:SCRIPT: [string \"/gen...\"]:2: module 'gen.skripts' not found:"] + TRACEBACK, False),
            (["ERROR:SCRIPT: [string \"/gen...\"]:2: module 'gen.skripts' not found:"] + TRACEBACK, True),
            # Shortened to nothing: the break came first. Only a damaged script can be its source.
            (["DEBUG:SCRIPT: gen: frame 110, update (level): step 28 set /gen/hud.gui_scriptc /gen/hud_alt.gui_scriptc bits "
              "flipped at 772/1000 bit 7, 794/1000 bit 5, 716/1000 bit 1",
              "ERROR:SCRIPT: [string \"...\"]:3: module 'gen.scrkpts' not found:"] + TRACEBACK, False),
            (["DEBUG:SCRIPT: gen: frame 110, update (level): step 28 set /art/red.texturec /art/green.texturec bits "
              "flipped at 772/1000 bit 7",
              "ERROR:SCRIPT: [string \"...\"]:3: module 'gen.scrkpts' not found:"] + TRACEBACK, True),
            # The same error where the bytes were not damaged.
            (["DEBUG:SCRIPT: gen: frame 150, final (level): step 38 set /gen/actor.scriptc /gen/actor_alt.scriptc",
              "ERROR:SCRIPT: [string \"/gen/actor_alt.script\"]:2: attempt to call global 'rgquire' (a nil value)"] + TRACEBACK,
             True),
        ]
        for lines, fails in cases:
            for release in (True, False):
                self.assertEqual([raised] if fails else [], self.kinds(lines, release), lines[0])

    def test_emitter_limit(self):
        warning = "WARNING:PARTICLE: Max number of emitters reached (64), the particle effect will not be created"
        cases = [
            (["DEBUG:SCRIPT: gen: effects max 12", warning], True),
            (["DEBUG:SCRIPT: gen: effects max 12", "DEBUG:SCRIPT: gen: effects max 80", warning], False),
            (["DEBUG:SCRIPT: gen: effects max 64", warning], False),
            (["DEBUG:SCRIPT: gen: effects max 12"], False),
            ([warning], False),   # a game that does not say how many it made
        ]
        for lines, fails in cases:
            failures = gen.log_failures(lines, False)
            self.assertEqual(fails, any(gen.EMITTER_WARNING in failure for failure in failures), lines)


class Typist(unittest.TestCase):
    def test_sees_the_game_type_itself(self):
        """The line may come in two pieces between reads; a missing log is
        no line."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "log.txt")
            typist = gen.Typist(None, ":0", path)
            self.assertFalse(typist.game_types_itself())
            for piece, said in (("DEBUG:SCRIPT: gen: plan ...\nDEBUG:SCRIPT: gen: ty", False), ("pes its", False),
                                ("elf\n", True)):
                with open(path, "a") as log:
                    log.write(piece)
                self.assertEqual(said, typist.game_types_itself(), piece)


class Checks(unittest.TestCase):
    def test_parse(self):
        self.assertEqual({"relative_posts": 3, "posts": 120, "inits": 0},
                         gen.parse_checks("DEBUG:SCRIPT: gen: checks relative_posts=3 posts=120 inits=0 bad=x"))

    def runs(self, engine, *checks):
        return [SimpleNamespace(engine=engine, checks=c) for c in checks]

    def require(self, required, runs, engines=("a/qeengine", "b/qeengine_dev")):
        args = SimpleNamespace(engine=list(engines), require_checks=required)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            missing = gen.report_checks(args, runs)
        return missing, out.getvalue()

    def test_require_checks(self):
        both = (self.runs("a/qeengine", {"posts": 2, "inits": 0}, {"posts": 1, "inits": 3}) +
                self.runs("b/qeengine_dev", {"posts": 0, "inits": 1}, {"posts": 0, "inits": 0}))
        # Totals are printed whether or not they are required.
        missing, out = self.require(None, both)
        self.assertFalse(missing)
        self.assertIn("checks on qeengine over 2 runs: inits=3 posts=3", out)
        self.assertIn("checks on qeengine_dev over 2 runs: inits=1 posts=0", out)
        # Every check over each engine's seeds: posts never ran on the
        # development engine.
        missing, out = self.require("", both)
        self.assertTrue(missing)
        self.assertIn("the seeds on qeengine_dev never ran the checks posts", out)
        self.assertNotIn("the seeds on qeengine never", out)
        # Only those named; a named check no run counted is missing too.
        self.assertFalse(self.require("inits", both)[0])
        missing, out = self.require("inits,markers", both)
        self.assertTrue(missing)
        self.assertIn("never ran the checks markers", out)
        # No "gen: checks" line at all.
        missing, out = self.require("", self.runs("a/qeengine", None), engines=("a/qeengine",))
        self.assertTrue(missing)
        self.assertIn("counted no checks", out)


if __name__ == "__main__":
    unittest.main()
