#!/usr/bin/python3
"""The replacement generator on the executables: runs seeds of the replace
test game's generator (projects/replace/gen/) on the engines given and
reports the seeds that fail.

A seed fixes the generator's steps: which resource it replaces, deletes,
spawns, loads or unloads, from which kind of callback, in which frame, with
which variant and which damaged bytes, and the frames in which it presses a
key (the game presses them itself, sys.queue_key_press, so that a seed runs
the same way every time; only a game that does not say "gen: types itself"
gets keys typed into its window by this runner). A run fails on a sanitizer
report, an assertion, a crash, a GL error (the development engine verifies
every GL call and stops on one), a "Leaked resources" list at exit, a fault
the game itself sees ("gen: FAULT"), an error raised in the generator's own
scripts (an "ERROR:SCRIPT" line naming a /gen/ script, other than the
errors its steps raise on purpose), a log line naming a resource
"<unknown>" where the engine promises its path (the release engine may show
the hashes it keeps without text so: docs/README.md, docs/lua.md), the
emitter-limit warning in a run whose game says it cannot have made that many
effects ("gen: effects max N", N below the limit), a game that did not say
"gen: done", an exit code other than 0, or an engine that does not end
within the deadline. Refusals of damaged bytes are expected.

    replace_generator.py --engine EXE [--engine EXE...] --seeds 1,2,7-9
    replace_generator.py --engine EXE [--engine EXE...] --minutes 30 -j 3
    replace_generator.py --engine EXE --seed 1234 --steps [--steps-only 31,8]
    replace_generator.py --engine EXE --seed 1234 --long

Each failing run is printed with the one command that runs it again (and
prints its steps) and the first lines of its report; its logs are kept
(--logs). --steps-only runs only the given steps of a seed's plan, to reduce
a failing seed. --long runs the game's long-run memory mode (a fixed
replacement cycle, the allocator's bytes in use compared early and late) for
more frames. The game counts how often each of its promise checks ran
("gen: checks name=count ..."); the totals of each engine are printed after
the runs, and with --require-checks [a,b] every check (or those named) must
have run at least once over an engine's seeds. With --require-shapes, the
seeds of each engine together must run the last step of every shape the
generator knows (those --except names aside). Needs an X display (scripts/xvfb.sh; with QE_XVFB_SERVERS=N it starts
N servers and parallel runs take one each); without one it reports itself
skipped (exit 77). The game (--game) is by default the one the build
compiled beside the engine."""
import argparse
import difflib
import os
import queue
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
SETTINGS = [
    "bootstrap.main_collection=/cases/gen.collectionc",
    "bootstrap.render=/gen/gen.renderc",
    "input.game_binding=/gen/gen.input_bindingc",
    "display.display_profiles=/gui/wide.display_profilesc",
]
# Lines that fail a run wherever they appear (console or game log).
REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "Assertion failed", "Segmentation fault", "gl error",
           "Leaked resources", "gen: FAULT")
SANITIZER_DEFAULTS = {
    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:strict_string_checks=1:intercept_tls_get_addr=0",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}
REPORT_LINES = 40
MOST_NAMED = 20   # failing runs the summary names
DEFAULT_FRAMES = 240
LONG_FRAMES = 2400      # frames of a --long run unless --frames says otherwise
LONG_TIMEOUT = 900      # seconds a --long run may take unless --timeout says otherwise
TYPES_ITSELF = "gen: types itself"
# "<unknown>", "<unknown material resource>" and the like, not the
# development engine's "<unknown:N>" of a hash it has no text for.
UNKNOWN = re.compile(r"<unknown(?!:)[^>]*>")
# Where the release engine may print "<unknown>" for a hash it keeps without
# text (docs/README.md, docs/lua.md): ids and message ids, the parts of a
# URL, font styles, a buffer's stream names, the texture an animation was
# looked for in (a resource path the sprite holds as a hash); and the
# resources of a few messages whose lines are let pass whole.
RELEASE_HASH_NAMES = re.compile(
    r"(?:[Mm]essage|[Ii]nstance|[Cc]omponent|[Ff]ont style|[Ss]ocket|[Pp]roperty|[Aa]nimation|from texture|id) '<unknown>'"
    r"|(?<=[:#])<unknown>|<unknown>(?=:(?:<unknown>|/\S*)#)"
    r"|(?<=\(name: )<unknown>|<unknown>(?=#)")
RELEASE_UNKNOWN_LINES = ("Could not get ", "is not of type", "Could not release resource", "is not a valid texture handle")
# The development engine forgets a text when the last script value of its
# hash is collected (docs/README.md): a buffer's stream name a script made
# (`hash("position")` in `buffer.create`) may print "<unknown>" once that
# value is gone. (A post that reaches no receiver names its hashes in hex
# where the engine has no text for them.)
DEV_HASH_NAMES = re.compile(r"(?<=\(name: )<unknown>")
# The world's particle emitter limit, and its warning.
EMITTER_LIMIT = 64
EMITTER_WARNING = "Max number of emitters reached"
# An error the generator raises on purpose ("raise" steps).
RAISED_ON_PURPOSE = re.compile(r"gen: step \d+ raises")


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part[1:]:
            first, last = part.split("-", 1)
            seeds += range(int(first), int(last) + 1)
        else:
            seeds.append(int(part))
    return seeds


def has_display(display):
    return bool(display) and subprocess.run(["xdotool", "getdisplaygeometry"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL,
                                            env=dict(os.environ, DISPLAY=display)).returncode == 0


class Typist(threading.Thread):
    """For a game that does not press its keys itself: types "x" into the
    engine's window, about ten times a second, until the engine ends (the
    game's on_input callbacks). Such a run does not reproduce exactly. Sent
    to the window itself, so that it needs no keyboard focus on a shared X
    server. Stops for good once the game's log says it types itself."""

    def __init__(self, process, display, log_path):
        super().__init__(daemon=True)
        self.process, self.log_path = process, log_path
        self.offset, self.tail = 0, b""   # of the log read so far: its size and last bytes
        self.env = dict(os.environ, DISPLAY=display)

    def game_types_itself(self):
        """Whether the log says so, reading only what it gained since."""
        try:
            with open(self.log_path, "rb") as log:
                log.seek(self.offset)
                gained = log.read()
        except OSError:
            return False
        text = self.tail + gained
        self.offset += len(gained)
        self.tail = text[-len(TYPES_ITSELF):]
        return TYPES_ITSELF.encode() in text

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, env=self.env).stdout.split()

    def run(self):
        window = None
        while self.process.poll() is None:
            if self.game_types_itself():
                return
            if window is None:
                found = self.xdotool("search", "--onlyvisible", "--pid", str(self.process.pid))
                window = found[0] if found else None
            else:
                self.xdotool("key", "--window", window, "x")
            time.sleep(0.1)


class Run:
    def __init__(self, engine, seed):
        self.engine, self.seed = engine, seed
        self.failures, self.shapes, self.known, self.console, self.log, self.seconds = [], set(), [], "", "", 0.0
        self.checks = None   # name -> count from the game's "gen: checks" line; None without one


def run_seed(args, engine, seed, display, scratch):
    """One run of a seed on an engine."""
    run = Run(engine, seed)
    log_dir = tempfile.mkdtemp(dir=scratch, prefix="seed%d_" % seed)
    command = [engine, "--config=project.write_log_file=2", "--config=project.log_dir=" + log_dir,
               "--config=gen.seed=%d" % seed, "--config=gen.frames=%d" % args.frames]
    command += ["--config=" + setting for setting in game_settings(args)]
    command += ["--config=" + setting for setting in SETTINGS]
    # Last, so that they may override any of the above.
    command += ["--config=" + setting for setting in args.config]
    command.append(os.path.join(args.game, "game.projectc"))
    # XDG_DATA_HOME: where a crashing engine writes its dump (kept with the logs).
    env = dict(os.environ, DISPLAY=display, ALSA_CONFIG_PATH=os.path.join(scratch, "alsa.conf"), XDG_DATA_HOME=log_dir)
    for name, value in SANITIZER_DEFAULTS.items():
        env.setdefault(name, value)
    start = time.monotonic()
    console_path = os.path.join(log_dir, "console.txt")
    log_path = os.path.join(log_dir, "log.txt")
    with open(console_path, "wb") as console:
        process = subprocess.Popen(command, stdout=console, stderr=subprocess.STDOUT, env=env)
        Typist(process, display, log_path).start()
        try:
            code = process.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = None
    run.seconds = time.monotonic() - start
    run.console = open(console_path, errors="replace").read()
    run.log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
    if code is None:
        run.failures.append("the engine did not end within %d s" % args.timeout)
    elif code < 0:
        run.failures.append("killed by signal %d" % -code)
    elif code != 0:
        run.failures.append("exit code %d" % code)
    lines = run.console.splitlines() + run.log.splitlines()
    for report in REPORTS:
        if any(report in line for line in lines):
            run.failures.append("the output holds '%s'" % report)
    if "gen: done" not in run.log:
        run.failures.append("the generator did not get through its steps ('gen: done' missing)")
    run.failures += log_failures(run.log.splitlines(), os.path.basename(engine) != "qeengine_dev")
    for line in run.log.splitlines():
        if "gen: shape " in line:
            run.shapes.add(line.split("gen: shape ", 1)[1].strip())
        elif "gen: shapes known: " in line:
            run.known = line.split("gen: shapes known: ", 1)[1].split()
        elif "gen: checks" in line:
            run.checks = parse_checks(line)
    if run.failures or args.keep:
        kept = os.path.join(args.logs, "%s_seed%d" % (os.path.basename(engine), seed))
        shutil.rmtree(kept, ignore_errors=True)
        shutil.copytree(log_dir, kept)
        run.kept = kept
    shutil.rmtree(log_dir, ignore_errors=True)
    return run


def game_settings(args):
    """The generator's settings the options give (besides seed and frames)."""
    settings = []
    if args.shapes:
        settings.append("gen.shapes=" + args.shapes)
    if args.without_shapes:
        settings.append("gen.without_shapes=" + args.without_shapes)
    if args.steps_only:
        settings.append("gen.steps_only=" + args.steps_only)
    if args.long:
        settings.append("gen.long=1")
    return settings


def parse_checks(line):
    """{name: count} of a "gen: checks a=1 b=0" line."""
    checks = {}
    for item in line.split("gen: checks", 1)[1].split():
        name, _, count = item.partition("=")
        try:
            checks[name] = int(count)
        except ValueError:
            pass
    return checks


# A step's line that gives a resource damaged bytes: "step N set TARGET
# VARIANT bits flipped ..." or "... cut to ...".
DAMAGED_STEP = re.compile(r"step \d+ set (\S+) (\S+) (?:bits flipped|cut to)")


# The source a Lua error names: [string "/gen/actor.script"].
CHUNK_NAME = re.compile(r'\[string "([^"]*)"\]')


def like_damaged(chunk, damaged):
    """Whether a script's source name is that of a resource given damaged
    bytes: the same path but for its suffix, and for a few bits (the dot
    before the suffix among them: "/gen/hud&gui_script"), or its start
    where Lua shortened it ("/gen...", or "..." where the break came
    first)."""
    if chunk.endswith("..."):
        # Lua shortens a source name at its first line break (a flipped
        # bit may make one) and shows the start with "...". None of the
        # generator's own sources has a line break in its name: where
        # nothing of it is left, a damaged script is the only source.
        start = chunk[:-3]
        return any(path.startswith(start) and (start or "script" in path) for path in damaged)
    stem = chunk.rsplit(".", 1)[0]
    def near(a, b):
        return difflib.SequenceMatcher(None, a, b).ratio() >= 0.85
    return any(stem == path.rsplit(".", 1)[0] or near(stem, path.rsplit(".", 1)[0]) or near(chunk, path.rstrip("c"))
               for path in damaged)


def log_failures(lines, release):
    """What the game's log lines fail a run for, beyond the REPORTS lines:
    "<unknown>" where a path was promised, errors of the generator's own
    scripts, the emitter-limit warning where the game made too few effects
    for it."""
    failures = []
    def names_unknown(line):
        if release:
            if any(allowed in line for allowed in RELEASE_UNKNOWN_LINES):
                return False
            line = RELEASE_HASH_NAMES.sub("", line)
        else:
            line = DEV_HASH_NAMES.sub("", line)
        return UNKNOWN.search(line) is not None

    unknown = [line for line in lines if names_unknown(line)]
    if unknown:
        failures.append("a log line names a resource '<unknown>' (%d lines; the first: %s)" %
                        (len(unknown), unknown[0].strip()))
    # A script error's line and the traceback lines that follow it. A
    # script the game replaced with damaged bytes that still compiled may
    # raise anything from then on. Its source is named by the variant's
    # path, or the replaced one's, with a suffix of its own (".script",
    # ".guiscript"), and the damage may have changed that name too
    # ("/gen/level.skript").
    errors = []
    damaged = set()
    for i, line in enumerate(lines):
        step = DAMAGED_STEP.search(line)
        if step:
            damaged.update(step.groups())
        if "ERROR:SCRIPT" not in line:
            continue
        block = [line] + [following for following in lines[i + 1:i + 12] if not re.match(r"^[A-Z]+:[A-Z]", following)]
        text = "\n".join(block)
        if damaged and any(like_damaged(chunk, damaged) for chunk in CHUNK_NAME.findall(text)):
            continue
        if "/gen/" in text and not RAISED_ON_PURPOSE.search(text):
            errors.append(line.strip())
    if errors:
        failures.append("the generator's own scripts raised (%d errors; the first: %s)" % (len(errors), errors[0]))
    effects = [int(m.group(1)) for m in (re.search(r"gen: effects max (\d+)", line) for line in lines) if m]
    warned = sum(EMITTER_WARNING in line for line in lines)
    if warned and effects and max(effects) < EMITTER_LIMIT:
        failures.append("'%s' %d times, though the game made at most %d effects" % (EMITTER_WARNING, warned, max(effects)))
    return failures


def default_game(engine):
    """The replace test game the build compiled beside the engine."""
    return os.path.join(os.path.dirname(os.path.abspath(engine)), "engine", "engine", "replace_test_game")


def reproduce_command(args, engine, seed):
    command = "bash scripts/xvfb.sh python3 %s --seed %d --engine %s --steps" % (
        os.path.relpath(os.path.abspath(__file__), ROOT), seed, os.path.relpath(os.path.abspath(engine), ROOT))
    if os.path.abspath(args.game) != os.path.abspath(default_game(engine)):
        command += " --game " + os.path.relpath(os.path.abspath(args.game), ROOT)
    if args.frames != (LONG_FRAMES if args.long else DEFAULT_FRAMES):
        command += " --frames %d" % args.frames
    if args.shapes:
        command += " --shapes " + args.shapes
    if args.without_shapes:
        command += " --without-shapes " + args.without_shapes
    if args.steps_only:
        command += " --steps-only " + args.steps_only
    if args.long:
        command += " --long"
    for setting in args.config:
        command += " --config " + setting
    return command


def first_report_lines(run):
    """The report's first lines: from the first line that fails the run, else
    the console's last."""
    lines = run.console.splitlines()
    for i, line in enumerate(lines):
        if any(report in line for report in REPORTS):
            return lines[max(0, i - 3):i + REPORT_LINES]
    log = run.log.splitlines()
    for i, line in enumerate(log):
        if any(report in line for report in REPORTS):
            return log[max(0, i - 3):i + REPORT_LINES]
    return lines[-REPORT_LINES:]


def print_run(args, run):
    name = "%s seed %d" % (os.path.basename(run.engine), run.seed)
    if args.steps:
        print("--- %s: the generator's lines" % name)
        for line in run.log.splitlines():
            if "gen: " in line:
                print(line[line.index("gen: "):])
    if not run.failures:
        print("ok %s (%.0f s, shapes: %s)" % (name, run.seconds, " ".join(sorted(run.shapes)) or "none"))
        return
    print("FAILED %s (%.0f s): %s" % (name, run.seconds, "; ".join(run.failures)))
    print("  again: " + reproduce_command(args, run.engine, run.seed))
    print("  logs: " + run.kept)
    for line in first_report_lines(run):
        print("  | " + line)
    sys.stdout.flush()



def report_checks(args, runs):
    """Prints each engine's check totals over its runs; with
    --require-checks, True when a check (of those named, else any the game
    counts) never ran over an engine's seeds, or the game counted none."""
    required = [name for name in (args.require_checks or "").split(",") if name]
    missing_any = False
    for engine in args.engine:
        mine = [run for run in runs if run.engine == engine]
        counted = [run.checks for run in mine if run.checks is not None]
        totals = {}
        for checks in counted:
            for name, count in checks.items():
                totals[name] = totals.get(name, 0) + count
        name = os.path.basename(engine)
        if counted:
            print("replace_generator: checks on %s over %d runs: %s" % (
                name, len(counted), " ".join("%s=%d" % item for item in sorted(totals.items()))))
        if args.require_checks is None:
            continue
        if not counted:
            print("replace_generator: the runs on %s counted no checks (no 'gen: checks' line)" % name)
            missing_any = True
            continue
        never = [check for check in (required or sorted(totals)) if totals.get(check, 0) == 0]
        if never:
            print("replace_generator: the seeds on %s never ran the checks %s" % (name, " ".join(never)))
            missing_any = True
    return missing_any


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", action="append", required=True, help="an engine executable (again for more)")
    parser.add_argument("--seeds", help="seeds to run: 1,2,7-9")
    parser.add_argument("--seed", type=int, help="one seed")
    parser.add_argument("--minutes", type=float, help="random seeds for that long")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="runs at once (default 1)")
    parser.add_argument("--frames", type=int, help="frames a run lasts (default %d, with --long %d)" % (DEFAULT_FRAMES, LONG_FRAMES))
    parser.add_argument("--timeout", type=int, help="seconds a run may take (default 150, with --long %d)" % LONG_TIMEOUT)
    parser.add_argument("--steps-only", help="run only these steps of each seed's plan (31,8): to reduce a seed")
    parser.add_argument("--long", action="store_true", help="the game's long-run memory mode (gen.long=1), for longer")
    parser.add_argument("--config", action="append", default=[], metavar="KEY=VALUE",
                        help="a setting handed to the game as it is (again for more)")
    parser.add_argument("--require-checks", nargs="?", const="", metavar="A,B",
                        help="each engine's seeds must run every promise check the game counts (or those named) at least once")
    parser.add_argument("--steps", action="store_true", help="print each run's plan and steps as they ran")
    parser.add_argument("--shapes", help="weave these shapes (a,b) into the steps instead of the seed's")
    parser.add_argument("--without-shapes", help="shapes (a,b) the seeds may not choose: faults known and not fixed yet")
    parser.add_argument("--keep", action="store_true", help="keep the logs of every run, not only of failing ones")
    parser.add_argument("--game", help="the compiled replace test game (default: beside the first engine)")
    parser.add_argument("--logs", default=os.path.join(tempfile.gettempdir(), "replace_generator_logs"),
                        help="where the logs of failing runs are kept")
    parser.add_argument("--require-shapes", action="store_true", help="each engine's seeds must run every shape")
    parser.add_argument("--except", dest="unreachable", default="", help="shapes --require-shapes lets pass (a,b)")
    args = parser.parse_args()
    if args.frames is None:
        args.frames = LONG_FRAMES if args.long else DEFAULT_FRAMES
    if args.timeout is None:
        args.timeout = LONG_TIMEOUT if args.long else 150
    for setting in args.config:
        if "=" not in setting:
            parser.error("--config takes KEY=VALUE, not %r" % setting)
    if not args.game:
        args.game = default_game(args.engine[0])
    seeds = parse_seeds(args.seeds or "") + ([args.seed] if args.seed is not None else [])
    if not seeds and args.minutes is None:
        parser.error("give --seeds, --seed or --minutes")
    displays = (os.environ.get("QE_TEST_DISPLAYS") or os.environ.get("DISPLAY") or "").split()
    displays = [d for d in displays if has_display(d)]
    if not displays:
        print("replace_generator: no display; skipped")
        return SKIP
    os.makedirs(args.logs, exist_ok=True)

    work = queue.Queue()
    for seed in seeds:
        for engine in args.engine:
            work.put((engine, seed))
    deadline = time.monotonic() + 60 * args.minutes if args.minutes is not None else None
    chooser = random.Random()
    lock = threading.Lock()
    runs = []

    def next_run():
        with lock:
            if not work.empty():
                return work.get()
            if deadline is not None and time.monotonic() < deadline:
                seed = chooser.randrange(1, 2 ** 31 - 1)
                for engine in args.engine[1:]:
                    work.put((engine, seed))
                return args.engine[0], seed
            return None

    def worker(display, scratch):
        while True:
            item = next_run()
            if item is None:
                return
            run = run_seed(args, item[0], item[1], display, scratch)
            with lock:
                runs.append(run)
                print_run(args, run)
                sys.stdout.flush()

    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "alsa.conf"), "w") as f:
            f.write("pcm.!default { type null }\n")
        threads = [threading.Thread(target=worker, args=(displays[i % len(displays)], scratch))
                   for i in range(max(1, args.jobs))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    failed = [run for run in runs if run.failures]
    status = 1 if report_checks(args, runs) else 0
    if args.require_shapes:
        unreachable = set(filter(None, args.unreachable.split(",")))
        for engine in args.engine:
            mine = [run for run in runs if run.engine == engine]
            known = next((run.known for run in mine if run.known), [])
            hit = set().union(*(run.shapes for run in mine)) if mine else set()
            missing = [shape for shape in known if shape not in hit and shape not in unreachable]
            if not known or missing:
                print("replace_generator: the seeds on %s ran no step of %s" % (os.path.basename(engine),
                      " ".join(missing) if known else "any shape (no shape list in the log)"))
                status = 1
    named = ", ".join("%d on %s" % (run.seed, os.path.basename(run.engine)) for run in failed[:MOST_NAMED])
    more = " and %d more" % (len(failed) - MOST_NAMED) if len(failed) > MOST_NAMED else ""
    print("replace_generator: %d runs, %d failed%s" % (len(runs), len(failed), ": seeds " + named + more if failed else ""))
    return 1 if failed else status


if __name__ == "__main__":
    sys.exit(main())
