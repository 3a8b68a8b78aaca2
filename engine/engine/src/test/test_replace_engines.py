#!/usr/bin/python3
"""The executables themselves on cases of the replace test game: each case's
driver script replaces its resource back and forth by itself while the
user draws, deletes the second user in the frame of the first swap, and
ends the game (replace.auto). Each engine given must end with exit code 0,
the game log must say the driver got through and list no leaked resource,
and nothing a sanitized build reports (a use after free, an assertion,
undefined behaviour) may appear.

    test_replace_engines.py GAME_FOLDER QEENGINE [QEENGINE...]

Needs an X display (the test run provides Xvfb); without one it reports
itself skipped (exit 77)."""
import os
import subprocess
import sys
import tempfile

SKIP = 77
REPLACEMENTS = 10
SECONDS = 120

# name, case collection, replaced resource, its replacement, settings
CASES = [
    ("GUI text over its font's material", "/cases/gui_text.collectionc", "/fonts/paint_red.materialc",
     "/fonts/paint_green.materialc", []),
    ("a placed instance over its prototype", "/cases/go_placed.collectionc", "/objects/box.goc", "/objects/box_green.goc", []),
    ("a model over its model file", "/cases/model_red.collectionc", "/models/red.modelc", "/models/green.modelc", []),
    ("the render script over its material", "/cases/render_sprites.collectionc", "/render/paint_red.materialc",
     "/render/paint_green.materialc", ["bootstrap.render=/render/paint.renderc"]),
    ("GUI layouts over the display profiles", "/cases/gui_layouts.collectionc", "/gui/wide.display_profilesc",
     "/gui/tall.display_profilesc", ["display.display_profiles=/gui/wide.display_profilesc"]),
    ("GUI text over its shader program", "/cases/spc_text.collectionc", "/programs/world_red.spc", "/programs/world_green.spc", []),
    ("an object's script replacing its prototype, for a message to the whole object", "/cases/nested_message.collectionc",
     "/nested/red.goc", "/nested/green.goc", ["nested.kind=message", "nested.callback=on_message"]),
    ("a prototype replaced again from the final its replacement runs", "/cases/nested_final.collectionc",
     "/nested/two_red.goc", "/nested/two_more.goc", []),
    ("another object's prototype replaced from the on_reload of a script both use", "/cases/walks_script.collectionc",
     "/nested/red.goc", "/nested/green.goc", ["nested.kind=reload", "nested.callback=on_reload"]),
    ("a particle effect replaced from the state function of a play of it", "/cases/hold_state.collectionc",
     "/particles/red.particlefxc", "/particles/green.particlefxc", []),
    ("a GUI particle node's effect replaced from the state function of a play of it", "/cases/hold_state_gui.collectionc",
     "/particles/red.particlefxc", "/particles/green.particlefxc", []),
    ("a level replaced from the render script's update, its final replacing the main collection that held it",
     "/cases/lvl_doomed.collectionc", "/lvl/doomed.collectionc", "/lvl/doomed.collectionc",
     ["bootstrap.render=/lvl/render.renderc", "lvl.kind=render"]),
    ("a prototype replaced with one whose factory names it (refused)", "/cases/refuse_prototype.collectionc", "/refuse/box.goc",
     "/refuse/box_self.goc", ["replace.protect=1", "replace.auto=9", "replace.twin="]),
]

REPORTS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "Assertion failed", "Segmentation fault")


def has_display():
    if not os.environ.get("DISPLAY"):
        return False
    return subprocess.run(["xdotool", "getdisplaygeometry"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def run_case(engine, game, scratch, case):
    """The failures of one run, as lines (empty when it went well)."""
    _, collection, path, replacement, settings = case
    log_dir = tempfile.mkdtemp(dir=scratch)
    # The case's own settings first: the first of two values of a key counts.
    args = [engine] + ["--config=" + setting for setting in settings]
    args += ["--config=project.write_log_file=2", "--config=project.log_dir=" + log_dir,
            "--config=bootstrap.main_collection=" + collection, "--config=replace.kind=set",
            "--config=replace.path=" + path, "--config=replace.with=" + replacement, "--config=replace.twin=/twin",
            "--config=replace.auto=%d" % REPLACEMENTS]
    args.append(os.path.join(game, "game.projectc"))
    try:
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=SECONDS,
                              env=dict(os.environ, ALSA_CONFIG_PATH=os.path.join(scratch, "alsa.conf")))
        console, code = done.stdout.decode(errors="replace"), done.returncode
    except subprocess.TimeoutExpired as expired:
        console, code = (expired.stdout or b"").decode(errors="replace"), "none (still running after %d s)" % SECONDS
    log_path = os.path.join(log_dir, "log.txt")
    log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""
    failures = []
    if code != 0:
        failures.append("exit code %s" % code)
    if "replace: done" not in log:
        failures.append("the driver did not get through its replacements")
    if "Leaked resources" in log:
        failures.append("the factory held resources at exit")
    failures += [line for line in console.splitlines() if any(report in line for report in REPORTS)]
    if failures:
        failures.append("--- console\n" + console[-4000:] + "\n--- game log\n" + log[-2000:])
    return failures


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    game, engines = sys.argv[1], sys.argv[2:]
    if not has_display():
        print("test_replace_engines: no display; skipped")
        return SKIP
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "alsa.conf"), "w") as f:
            f.write("pcm.!default { type null }\n")
        for executable in engines:
            for case in CASES:
                failures = run_case(executable, game, scratch, case)
                name = "%s: %s" % (os.path.basename(executable), case[0])
                if failures:
                    failed += 1
                    print("FAILED %s:\n  %s" % (name, "\n  ".join(failures)))
                else:
                    print("ok %s" % name)
    if failed:
        print("test_replace_engines: %d runs failed" % failed)
        return 1
    print("test_replace_engines: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
