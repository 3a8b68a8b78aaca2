#!/usr/bin/python3
"""The replacement generator's checks, each shown to fail: copies the replace
test game (projects/replace), puts one fault at a time into the copy's
generator scripts (gen/), compiles the copy with the content tool, runs
seeds of it that reach the fault on an engine (replace_generator.py's
run_seed) and requires each run to fail with a "gen: FAULT" line that names
that fault. A fault stands for what the engine would show: a numbered post
that never reaches its receiver, or reaches another object; a record's init
run twice; a game-object, GUI or render script's callbacks without its
init; an object deleted without its final; a frame without the driver's
update, also one the render script does not count; a replacement whose new
content never runs (its marker kept); an effect that a stop does not stop;
a level whose /player takes no input focus. Most come in the first frame
in which damaged bytes of something else are in use, which must not
excuse them. Others stand where an excuse wider than its cause once hid
them (a refused replacement of the main collection, a proxy message that
did nothing, a reload applied before the play it was said to reach, a
raise of another object, damaged bytes of what a prototype is not made of,
an event after the post was due, an unload, damaged bytes in use
that no build of the collection took); the seeds are chosen so that
nothing else excuses them. A run whose fault comes early ends there
(gen.end_at) on its seed's plan.

    replace_generator_faults.py --engine EXE [--fault NAME...] [-j N] [-- CONTENT TOOL OPTIONS]

The options after "--" go to the content tool (tools/qecontent.py) as the
build gives them (--types, --proto-path, --protoc, --builtins,
--extra-source, --luajit); without them the tool's defaults and the build's
extra sources beside the engine are used. --seeds runs each fault on other
seeds, to choose them anew where the game changed. Needs an X display
(scripts/xvfb.sh; with QE_XVFB_SERVERS=N and -j N, N runs at once on their own
servers); without one it reports itself skipped (exit 77)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import replace_generator as runner  # noqa: E402

ROOT = runner.ROOT
SOURCE = os.path.join(HERE, "projects", "replace")
CONTENT_TOOL = os.path.join(ROOT, "tools", "qecontent.py")

# What every fault's copy adds to gen/gen.lua: true once, the first time
# damaged bytes are in use that do not reach `subject` (MADE_OF): the fault
# comes where the generator once excused everything.
HELPER = ("\nreturn M\n", """
function M.fault_now(subject)
    if not M.fault_done and next(M.damaged) and not damage_reaches(subject, M.frame - 1) then
        M.fault_done = true
        print("gen: frame " .. M.frame .. ", the fault comes (" .. subject .. ")")
        return true
    end
    return false
end

return M
""")

# The driver's script returns from one update before it counts the frame.
SKIP_DRIVER_UPDATE = ("scripts.lua", """    local function update(self)
        gen.life(self, "update")
        gen.tick("driver")
""", """    local function update(self)
        if gen.fault_now("driver") then
            return
        end
        gen.life(self, "update")
        gen.tick("driver")
""")

# The level's keeper runs init once more in its final, the first time its
# level goes by an unload (and `also`, a Lua condition, holds).
def keeper_init_again_after_unload(also):
    return ("scripts.lua", """        gen.life(self, "final")
        gen.keeper_final(self)
""", """        gen.life(self, "final")
        if gen.unloaded and gen.unloaded.frame >= gen.frame - 1%s and not gen.fault_done then
            gen.fault_done = true
            gen.life(self, "init")
        end
        gen.keeper_final(self)
""" % also)


# Each fault: its edits (the file of gen/, the text it replaces there once,
# that text with the fault), the runs that reach it (seed, settings of the
# game) and what one of the run's FAULT lines must say.
FAULTS = [
    {
        "name": "post_dropped",
        "what": "a numbered post to /actor1 never reaches its script",
        "edits": [("gen.lua", """    if not post or post.kind ~= kind then
        return
    end
""", """    if not post or post.kind ~= kind then
        return
    end
    if post.subject == "actor1" and (M.dropped == n or not M.dropped and M.fault_now("actor1")) then
        M.dropped = n
        return
    end
""")],
        "runs": [(11351, [])],
        "fault": r"post \d+ \(tick to .*\) returned and never reached its receiver",
    },
    {
        "name": "init_twice",
        "what": "an actor's script runs init twice",
        "edits": [("scripts.lua", """        gen.life(self, "init")
        self.variant = variant
        gen.mark("/gen/actor.scriptc", variant or "plain")
""", """        gen.life(self, "init")
        if gen.fault_now("actors") then
            gen.life(self, "init")
        end
        self.variant = variant
        gen.mark("/gen/actor.scriptc", variant or "plain")
""")],
        "runs": [(11351, [])],
        "fault": r"the record of .* ran init twice",
    },
    {
        "name": "driver_update_skipped",
        "what": "the driver's script misses one update",
        "edits": [SKIP_DRIVER_UPDATE],
        "runs": [(11351, [])],
        "fault": r"the main collection's driver got no update in frame",
    },
    {
        "name": "level_marker_kept",
        "what": "a level built from a replaced collection shows the marker of the first level",
        "edits": [("gen.lua", """    M.mark(LEVEL, variant_of("level", "level_other", "/player", 60))
""", """    if not M.marks[LEVEL] then
        M.mark(LEVEL, variant_of("level", "level_other", "/player", 60))
    end
""")],
        "runs": [(11351, ["gen.shapes=level_replaces_itself", "gen.end_at=60"])],
        "fault": r"the replacement of /gen/level\.collectionc by \S+ in frame \d+ returned, but what runs shows level ",
    },
    {
        "name": "keeper_marker_kept",
        "what": "a keeper rebuilt from a replaced prototype shows the marker of the first",
        "edits": [("gen.lua", """function M.mark(target, value)
""", """function M.mark(target, value)
    if target == "/gen/keeper.goc" and M.marks[target] then
        return
    end
""")],
        "runs": [(4, ["gen.shapes=level_replaces_itself_from_rebuilt_init", "gen.end_at=80"])],
        "fault": r"the replacement of /gen/keeper\.goc by \S+ in frame \d+ returned, but what runs shows keeper ",
    },
    {
        "name": "effect_not_stopped",
        "what": "a stop of an effect does not stop it",
        "edits": [("gen.lua", """    particlefx.stop(url(component))
""", """    url(component)
""")],
        "runs": [(11351, ["gen.shapes=effect_storm", "gen.end_at=60"])],
        "fault": r"the effect \S+ played in frame \d+ and stopped in frame \d+ (still spawns|spawns again)",
    },
    {
        "name": "init_skipped",
        "what": "an actor's script runs its callbacks without its init",
        "edits": [("scripts.lua", """        gen.life(self, "init")
        self.variant = variant
        gen.mark("/gen/actor.scriptc", variant or "plain")
""", """        if not gen.fault_now("actors") then
            gen.life(self, "init")
        end
        self.variant = variant
        gen.mark("/gen/actor.scriptc", variant or "plain")
""")],
        "runs": [(11351, [])],
        "fault": r"the record of .* ran (update|fixed_update|late_update) before its init",
    },
    {
        "name": "scene_init_skipped",
        "what": "a GUI scene runs its callbacks without its init",
        "edits": [("scripts.lua", """        gen.life(self, "init", "scene")
        self.variant = variant
""", """        if gen.frame < 10 or gen.fault_done or self.seen then
            gen.life(self, "init", "scene")
        else
            gen.fault_done = true
            print("gen: frame " .. gen.frame .. ", the fault comes (a new scene's init not noted)")
        end
        self.seen = true
        self.variant = variant
""")],
        "runs": [(11351, ["gen.shapes=squad_init_replaces_main", "gen.end_at=40"])],
        "fault": r"the record of .*#.* ran update before its init",
    },
    {
        "name": "render_init_skipped",
        "what": "the render script runs its update without its init",
        "edits": [("passes.lua", """        gen.life(self, "init")
        self.predicates = {}
""", """        if gen.render_inits then
            gen.life(self, "init")
        end
        gen.render_inits = true
        self.predicates = {}
""")],
        "runs": [(11351, ["gen.end_at=60"])],
        "fault": r"the record of url: \[@render:\] ran (update|on_message) before its init",
    },
    {
        "name": "final_skipped",
        "what": "an actor's script is deleted without its final",
        "edits": [("scripts.lua", """    local function final(self)
        gen.life(self, "final")
        post(".", "release_input_focus")
""", """    local function final(self)
        if gen.fault_now("actors") then
            return
        end
        gen.life(self, "final")
        post(".", "release_input_focus")
""")],
        "runs": [(11351, [])],
        "fault": r"the record of .* ran init in frame \d+ and was deleted without its final",
    },
    {
        "name": "post_misdelivered",
        "what": "a numbered post to /actor1 reaches /actor2",
        "edits": [("gen.lua", """    local ok, err = pcall(msg.post, address, message_id, {gen_post = n})
""", """    local sent = address
    if subject == "actor1" and message_id == "tick" and M.fault_now("actor1") then
        sent = url("/actor2")
    end
    local ok, err = pcall(msg.post, sent, message_id, {gen_post = n})
""")],
        "runs": [(11351, [])],
        "fault": r"post \d+ \(tick to .*\) reached .*, which it was not addressed to",
    },
    {
        "name": "driver_update_skipped_unrendered",
        "what": "the driver's script misses an update while the render script counts no frame",
        "edits": [SKIP_DRIVER_UPDATE, ("passes.lua", """        gen.life(self, "update")
        gen.tick("render")
""", """        gen.life(self, "update")
        if not gen.fault_done then
            gen.tick("render")
        end
""")],
        "runs": [(11351, [])],
        "fault": r"the main collection's driver got no update in frame",
    },
    # Faults that an excuse wider than its cause once hid.
    {
        "name": "refused_main_then_level_marker_kept",
        "what": "a level built from a replaced collection shows the marker of the first level, while a replacement "
                "of the main collection that was refused followed the next frame",
        "edits": [("gen.lua", """    M.mark(LEVEL, variant_of("level", "level_other", "/player", 60))
""", """    if not M.marks[LEVEL] then
        M.mark(LEVEL, variant_of("level", "level_other", "/player", 60))
    end
"""), ("gen.lua", """    if step.target == LEVEL and context.who == "level" and context.self and not step.damage then
""", """    if step.target == LEVEL and not step.damage then
        M.refuse_main = M.frame + 1
    end
    if step.target == LEVEL and context.who == "level" and context.self and not step.damage then
"""), ("gen.lua", """    check_input()
    if M.frame % DELETES_EVERY == 0""", """    check_input()
    if M.refuse_main == M.frame then
        M.serials = M.serials + 1
        M.serial = M.serials
        print("gen: frame " .. M.frame .. ", the main collection is replaced by bytes it refuses: " ..
              tostring(select(2, pcall(ACTIONS.set, {target = MAIN, variant = MAIN, damage = {cut = 1}},
                                       {kind = "update", who = "driver"}))))
    end
    if M.frame % DELETES_EVERY == 0""")],
        "runs": [(11351, ["gen.shapes=level_replaces_itself", "gen.end_at=60"])],
        "fault": r"the replacement of /gen/level\.collectionc by \S+ in frame \d+ returned, but what runs shows level ",
    },
    {
        "name": "main_reload_then_effect_not_stopped",
        "what": "a stop does not stop an effect played two frames after a reload of the main collection was posted",
        "edits": [("gen.lua", """    particlefx.stop(url(component))
""", """    if not (M.fault_reload and M.frame == M.fault_reload + 3) then
        particlefx.stop(url(component))
    end
"""), ("gen.lua", """    effect_file_replaced(step.target)
    if plan.CYCLIC[step.variant] and deferred then
""", """    effect_file_replaced(step.target)
    if step.target == "/gen/storm.particlefxc" and not M.fault_reload then
        M.fault_reload = M.frame
        ACTIONS.reload({target = MAIN})
    end
    if plan.CYCLIC[step.variant] and deferred then
""")],
        "runs": [(11351, ["gen.shapes=effect_storm", "gen.end_at=60"])],
        "fault": r"the effect /driver#storm played in frame \d+ and stopped in frame \d+ still spawns",
    },
    {
        "name": "raise_elsewhere_then_init_twice",
        "what": "an actor's script runs init twice after a final of another object raised",
        "edits": [("gen.lua", """function M.life(self, callback, scene)
""", """function M.life(self, callback, scene)
    if callback == "update" and M.kind == "actor" and M.fault_raised and not M.fault_done and
       not M.raised[whose()] then
        M.fault_done = true
        print("gen: frame " .. M.frame .. ", the fault comes (an actor's init again)")
        M.life(self, "init")
    end
"""), ("gen.lua", """        if callback == "init" then
            M.init_raises[#M.init_raises + 1] = {frame = M.frame, order = order}
""", """        M.fault_raised = M.fault_raised or callback == "final"
        if callback == "init" then
            M.init_raises[#M.init_raises + 1] = {frame = M.frame, order = order}
""")],
        "runs": [(291, ["gen.end_at=60"])],
        "fault": r"the record of .* ran init twice",
    },
    {
        "name": "rebuild_then_post_dropped",
        "what": "a numbered post to /actor1 never reaches its script, after its prototype was replaced while damaged "
                "bytes of something it is not made of were in use",
        "edits": [("gen.lua", """    if not post or post.kind ~= kind then
        return
    end
""", """    if not post or post.kind ~= kind then
        return
    end
    if post.subject == "actor1" and M.fault_armed and (M.dropped == n or not M.dropped) then
        M.dropped = n
        return
    end
"""), ("gen.lua", """    note_rebuild(step.target)
    -- A replacement of the same resource made inside this one (from a
""", """    note_rebuild(step.target)
    if step.target == "/gen/actor.goc" and not step.damage and not M.fault_armed and not parts_damaged(step.target) and
       not damage_reaches("actor1", M.frame) and (next(M.damaged) or next(M.damaged_parts)) then
        M.fault_armed = true
        print("gen: frame " .. M.frame .. ", the fault comes (posts to /actor1 dropped)")
    end
    -- A replacement of the same resource made inside this one (from a
""")],
        "runs": [(10, ["gen.end_at=100"])],
        "fault": r"post \d+ \(tick to .*\) returned and never reached its receiver",
    },
    {
        "name": "post_dropped_before_main_replaced",
        "what": "a numbered post to /actor1 never reaches its script, a few frames before the main collection is replaced",
        "edits": [("gen.lua", """    if not post or post.kind ~= kind then
        return
    end
""", """    if not post or post.kind ~= kind then
        return
    end
    if post.subject == "actor1" and (M.dropped == n or not M.dropped and main_planned(post.frame + 3, post.frame + 12)) then
        M.dropped = n
        print("gen: frame " .. M.frame .. ", the fault comes (post " .. n .. " dropped)")
        return
    end
"""), ("gen.lua", """function M.received(message, kind)
""", """local function main_planned(first, last)
    for _, step in ipairs(M.steps) do
        if step.target == MAIN and not step.state and step.frame >= first and step.frame <= last then
            return true
        end
    end
    return false
end

function M.received(message, kind)
""")],
        "runs": [(11351, ["gen.shapes=squad_init_replaces_main", "gen.end_at=60"])],
        "fault": r"post \d+ \(tick to .*\) returned and never reached its receiver",
    },
    {
        "name": "idle_proxy_then_level_marker_kept",
        "what": "a level built from a replaced collection shows the marker of the first level, while a load posted to "
                "its proxy, which holds it already, did nothing",
        "edits": [("gen.lua", """    M.mark(LEVEL, variant_of("level", "level_other", "/player", 60))
""", """    if not M.marks[LEVEL] then
        M.mark(LEVEL, variant_of("level", "level_other", "/player", 60))
    end
"""), ("gen.lua", """    if step.target == LEVEL and context.who == "level" and context.self and not step.damage then
""", """    if step.target == LEVEL and not step.damage then
        ACTIONS.proxy({variant = "load"})
    end
    if step.target == LEVEL and context.who == "level" and context.self and not step.damage then
""")],
        "runs": [(11351, ["gen.shapes=level_replaces_itself", "gen.end_at=60"])],
        "fault": r"the replacement of /gen/level\.collectionc by \S+ in frame \d+ returned, but what runs shows level ",
    },
    {
        "name": "unload_then_init_again",
        "what": "the level's keeper runs init again after its final, as its level is unloaded",
        "edits": [keeper_init_again_after_unload("")],
        "runs": [(11351, ["gen.end_at=60"])],
        "fault": r"the record of .* ran init again after its final",
    },
    {
        "name": "damaged_parts_then_init_again",
        "what": "the level's keeper runs init again after its final, as its level is unloaded while a texture set that "
                "lost an animation is in use",
        "edits": [keeper_init_again_after_unload(" and next(gen.damaged_parts)")],
        "runs": [(40, [])],
        "fault": r"the record of .* ran init again after its final",
    },
    {
        "name": "focus_not_taken",
        "what": "the level's /player takes no input focus in its init",
        "edits": [("scripts.lua", """        gen.life(self, "init")
        post(".", "acquire_input_focus")
        gen.player_init(self)
""", """        gen.life(self, "init")
        gen.player_init(self)
""")],
        "runs": [(11351, ["gen.end_at=40"])],
        "fault": r"input reached other objects in frame \d+ but not the level's /player",
    },
]


def inject(game_source, fault):
    """Puts the fault into the copy's gen/ files; an error where a text it
    replaces is gone."""
    for name, old, new in [("gen.lua",) + HELPER] + fault["edits"]:
        path = os.path.join(game_source, "gen", name)
        with open(path) as f:
            text = f.read()
        if text.count(old) != 1:
            raise SystemExit("replace_generator_faults: the fault %s cannot be put in: its text is not in gen/%s once:\n%s" %
                             (fault["name"], name, old))
        with open(path, "w") as f:
            f.write(text.replace(old, new))


def compile_copy(fault, scratch, content_options):
    """A copy of the game with the fault, compiled; the compiled folder."""
    source = os.path.join(scratch, fault["name"] + "_source")
    shutil.copytree(SOURCE, source)
    inject(source, fault)
    game = os.path.join(scratch, fault["name"] + "_game")
    result = subprocess.run([sys.executable, CONTENT_TOOL, source, game] + content_options, capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise SystemExit("replace_generator_faults: the copy with %s did not compile:\n%s" %
                         (fault["name"], result.stdout + result.stderr))
    return game


def default_content_options(engine):
    extra = os.path.join(os.path.dirname(os.path.abspath(engine)), "engine", "engine", "replace_test_extra")
    return ["--extra-source", extra]


def judge(fault, run):
    """None where the run failed with the fault named, else what went wrong."""
    faults = [line[line.index("gen: FAULT"):] for line in run.log.splitlines() if "gen: FAULT" in line]
    if any(re.search(fault["fault"], line) for line in faults):
        return None
    came = [line[line.index("gen: frame"):] for line in run.log.splitlines() if "the fault comes" in line]
    if any("fault_now" in new for _, _, new in fault["edits"]):
        where = (came[0] if came else "the fault did not come: no damaged bytes of something else in use") + "; "
    else:
        where = ""
    if faults:
        return "its FAULT lines name something else (%s%s)" % (where, "; ".join(faults[:3]))
    return "no FAULT line (%sthe run's failures: %s)" % (where, "; ".join(run.failures) or "none")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", required=True, help="the engine executable")
    parser.add_argument("--fault", action="append", help="only these faults (again for more)")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="runs at once (default 1)")
    parser.add_argument("--seeds", help="run each fault on these seeds (1,2,7-9), with its first run's settings, "
                                         "instead of its own runs: to choose them")
    parser.add_argument("--logs", default=os.path.join(tempfile.gettempdir(), "replace_generator_faults_logs"),
                        help="where the logs of the runs are kept")
    parser.add_argument("content", nargs=argparse.REMAINDER, help="-- and the content tool's options")
    args = parser.parse_args()
    content_options = args.content[1:] if args.content[:1] == ["--"] else args.content
    if not content_options:
        content_options = default_content_options(args.engine)
    faults = [fault for fault in FAULTS if not args.fault or fault["name"] in args.fault]
    unknown = set(args.fault or []) - {fault["name"] for fault in FAULTS}
    if unknown:
        parser.error("no fault named %s (known: %s)" % (", ".join(sorted(unknown)),
                                                        " ".join(fault["name"] for fault in FAULTS)))
    displays = (os.environ.get("QE_TEST_DISPLAYS") or os.environ.get("DISPLAY") or "").split()
    displays = [d for d in displays if runner.has_display(d)]
    if not displays:
        print("replace_generator_faults: no display; skipped")
        return runner.SKIP
    os.makedirs(args.logs, exist_ok=True)

    start = time.monotonic()
    failed = []
    lock = threading.Lock()
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "alsa.conf"), "w") as f:
            f.write("pcm.!default { type null }\n")
        work = []
        for fault in faults:
            game = compile_copy(fault, scratch, content_options)
            runs = fault["runs"]
            if args.seeds:
                runs = [(seed, runs[0][1]) for seed in runner.parse_seeds(args.seeds)]
            for seed, settings in runs:
                work.append((fault, game, seed, settings))

        runs = len(work)

        def worker(display):
            while True:
                with lock:
                    if not work:
                        return
                    fault, game, seed, settings = work.pop(0)
                options = SimpleNamespace(game=game, frames=runner.DEFAULT_FRAMES, timeout=150,
                                          config=list(settings), shapes=None, without_shapes=None, steps_only=None,
                                          long=False, keep=True, logs=os.path.join(args.logs, fault["name"]))
                os.makedirs(options.logs, exist_ok=True)
                run = runner.run_seed(options, args.engine, seed, display, scratch)
                wrong = judge(fault, run)
                with lock:
                    name = "%s seed %d on %s (%.0f s)" % (fault["name"], seed, os.path.basename(args.engine), run.seconds)
                    if wrong:
                        failed.append(name)
                        print("FAILED %s, %s: %s\n  logs: %s" % (name, fault["what"], wrong, run.kept))
                    else:
                        line = next(line for line in run.log.splitlines() if re.search(fault["fault"], line))
                        print("ok %s: %s" % (name, line[line.index("gen: FAULT"):]))
                    sys.stdout.flush()

        threads = [threading.Thread(target=worker, args=(displays[i % len(displays)],)) for i in range(max(1, args.jobs))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    print("replace_generator_faults: %d faults, %d runs, %d not caught (%.0f s)" %
          (len(faults), runs, len(failed), time.monotonic() - start))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
