#!/usr/bin/python3
"""Keeps the examples of docs/content.md true: every example (each indented
source block) is written into one small game at the path the table below
gives it, beside the files of tools/test/docs_examples/ (what the examples
name but do not show: a second game object, a fragment stage, textures,
...) and pictures, a sound and a font the test makes; the content tool
compiles the game and the engine runs it under the test's X display until
its script has loaded everything (the collection proxy's level and the
collection factory's squad too). Then the test clicks the window's centre,
where the GUI example's panel lies: the GUI script example must get the
click, and so must the level through the collection proxy example, which
ends the engine.

    test_docs_examples.py QEENGINE [REPO_ROOT]

Fails when the tool refuses or warns about anything, when the engine logs a
warning or an error, when the click reaches the GUI script example or the
proxy's level not, or when the engine does not end with exit code 0 within
a minute; the failure names the example (docs/content.md line) where the
tool names its file. Without a display it reports itself skipped (exit 77).

Environment: QE_PROTOC, QE_PROTO_PATH, QE_LUAJIT as for the tool's tests;
QE_DOCS_FONT, the TrueType font copied in as /fonts/main.ttf (default
DejaVu Sans of fonts-dejavu-core)."""
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

from pngfile import write_png
from xdisplay import has_display, hold_input_lock, xdotool

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", ".."))
SUPPORT = os.path.join(HERE, "docs_examples")
DONE_LINE = "examples: all loaded"
# What the GUI script example prints when the click lands on its panel.
GUI_CLICK_LINE = "menu: panel clicked"
# What the examples' script prints when no click reached the proxy's level.
NO_LEVEL_CLICK_LINE = "examples: no click reached the level"

# Where each section's example lives in the game, by the first word of the section's heading. The paths
# are the ones the other examples (and the support files) name.
EXAMPLE_PATHS = {
    "game.project": "/game.project",
    ".collection": "/main/main.collection",
    ".go": "/main/player.go",
    ".script": "/main/player.script",
    ".input_binding": "/input/game.input_binding",
    ".gamepads": "/input/default.gamepads",
    ".camera": "/main/main.camera",
    ".buffer": "/meshes/rock.buffer",
    ".light": "/main/spot.light",
    ".factory": "/main/bullets.factory",
    ".collectionfactory": "/main/squad.collectionfactory",
    ".collectionproxy": "/main/level.collectionproxy",
    ".material": "/shaders/sprite.material",
    ".vp": "/shaders/sprite.vp",
    ".compute": "/shaders/blur.compute",
    ".render_target": "/render/offscreen.render_target",
    ".render": "/render/my.render",
    ".display_profiles": "/main/profiles.display_profiles",
    ".textureset": "/tiles/ground.textureset",
    ".sound": "/main/shot.sound",
    ".gui": "/main/menu.gui",
    ".gui_script": "/main/menu.gui_script",
    ".sprite": "/main/hero.sprite",
    ".mesh": "/main/rock.mesh",
    ".model": "/main/hero.model",
    "Model": "/main/lit.material",
    ".tilemap": "/main/level.tilemap",
    ".particlefx": "/main/flame.particlefx",
    ".font": "/fonts/main.font",
    ".label": "/main/title.label",
    ".collisionobject": "/main/body.collisionobject",
    "Rig": "/hero/hero.rigscene",
}
# Settings the examples' game.project leaves out, so that the render prototype and gamepads examples load.
SETTINGS = ["bootstrap.render=/render/my.renderc", "input.gamepads=/input/default.gamepadsc"]
# What the engine logs on a machine without a sound device (the test machines): not the examples' doing.
NO_SOUND_DEVICE = re.compile(r"^(ERROR:SOUND: Failed to open device|WARNING:ENGINE: Failed to initialize sound system)")
# A later part of an example block that is another file: "# in hero.animationset".
PART = re.compile(r"^# in (\S+)$")


def examples(text):
    """[(line, heading, [(path, text)])] of every indented block of the docs, in order."""
    found = []
    heading = None
    block = None
    previous_blank = True
    for number, line in enumerate(text.split("\n"), 1):
        if line.startswith("## "):
            heading = line[3:]
        if line.startswith("    ") and (previous_blank or block is not None):
            if block is None:
                block = (number, heading, [])
                found.append(block)
            block[2].append(line[4:])
        elif not line.strip() and block is not None:
            block[2].append("")
        else:
            block = None
        previous_blank = not line.strip()
    out = []
    for number, heading, lines in found:
        key = heading.split()[0].rstrip(",") if heading else ""
        if key not in EXAMPLE_PATHS:
            raise SystemExit("test_docs_examples: docs/content.md:%d: an example under '## %s', which EXAMPLE_PATHS "
                             "of %s does not place in the game" % (number, heading, __file__))
        path = EXAMPLE_PATHS[key]
        files = [(path, [])]
        for line in lines:
            part = PART.match(line)
            if part:
                files.append((path.rsplit("/", 1)[0] + "/" + part.group(1), []))
            else:
                files[-1][1].append(line)
        out.append((number, heading, [(p, "\n".join(body).strip("\n") + "\n") for p, body in files]))
    return out


def make_media(game):
    """The pictures, the sound and the font the examples name."""
    def write(path, width, height, pixel):
        write_png(os.path.join(game, path), width, height, pixel)
    # Four tiles: grass, earth, and two waters.
    colours = [(70, 170, 60, 255), (120, 80, 45, 255), (40, 90, 200, 255), (60, 120, 220, 255)]
    write("tiles/ground.png", 128, 32, lambda x, y: colours[x // 32])
    write("images/hero.png", 64, 16, lambda x, y: (240, 140, 30, 255 if (x % 16 - 8) ** 2 + (y - 8) ** 2 < 49 else 0))
    write("fx/fire.png", 16, 16, lambda x, y: (255, 230, 150, int(255 * max(0.0, 1 - math.hypot(x - 7.5, y - 7.5) / 8))))
    write("hero/skin.png", 4, 4, lambda x, y: (200, 160, 120, 255))
    write("meshes/rock.png", 2, 2, lambda x, y: (128, 128, 128, 255))
    os.makedirs(os.path.join(game, "sounds"), exist_ok=True)
    with wave.open(os.path.join(game, "sounds", "shot.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(i / 8.0))) for i in range(2205)))
    font = os.environ.get("QE_DOCS_FONT", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    shutil.copyfile(font, os.path.join(game, "fonts", "main.ttf"))


def build_game(game, blocks):
    """The support files, the media and the examples in one folder; {path: (docs line, heading)}."""
    shutil.copytree(SUPPORT, game)
    make_media(game)
    placed = {}
    for number, heading, files in blocks:
        for path, text in files:
            target = os.path.join(game, path.lstrip("/"))
            if os.path.exists(target):
                raise SystemExit("test_docs_examples: docs/content.md:%d: the example's file %s is already there "
                                 "(another example or a support file)" % (number, path))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as fh:
                fh.write(text)
            placed[path] = (number, heading)
    return placed


def unreferenced(game, placed):
    """Example files that nothing else in the game names: the engine would never load them."""
    texts = []
    for folder, _, files in os.walk(game):
        for name in files:
            path = os.path.join(folder, name)
            if name.endswith((".png", ".wav", ".ttf")):
                continue
            with open(path, errors="replace") as fh:
                texts.append(("/" + os.path.relpath(path, game), fh.read()))
    texts.append(("settings", " ".join(SETTINGS)))
    lonely = []
    for path in placed:
        if path in ("/game.project", "/main/main.collection"):
            continue
        stem = path.rsplit(".", 1)[0]
        if not any(other != path and stem in text for other, text in texts):
            lonely.append(path)
    return lonely


def name_examples(text, placed):
    """The tool's output with each example file it names followed by the docs line of its example."""
    for path, (number, heading) in placed.items():
        text = text.replace(path.lstrip("/") + ":", "%s (the example of docs/content.md:%d, '%s'):"
                            % (path.lstrip("/"), number, heading))
    return text


def read(path):
    try:
        with open(path, errors="replace") as fh:
            return fh.read()
    except OSError:
        return ""


def click_window_centre(process, log, deadline):
    """Once the game has logged DONE_LINE, clicks the centre of the engine's window (press and release
    at once); "" or why it could not."""
    while DONE_LINE not in read(log):
        if process.poll() is not None or time.monotonic() > deadline:
            return "the game never logged '%s'" % DONE_LINE
        time.sleep(0.1)
    found = xdotool("search", "--onlyvisible", "--pid", str(process.pid))
    if found.returncode == 124:
        return found.stderr
    if not found.stdout.split():
        return "no window of the engine to click"
    window = found.stdout.split()[0]
    geometry = xdotool("getwindowgeometry", "--shell", window)
    if geometry.returncode == 124:
        return geometry.stderr
    size = dict(line.split("=", 1) for line in geometry.stdout.split() if "=" in line)
    x, y = int(size.get("WIDTH", 0)) // 2, int(size.get("HEIGHT", 0)) // 2
    click = xdotool("mousemove", "--window", window, str(x), str(y), "mousedown", "1", "mouseup", "1")
    return click.stderr if click.returncode == 124 else ""


def run_engine(engine, project, scratch):
    """(exit code or None when it did not end, why the click failed or "", log text, console text)."""
    console = os.path.join(scratch, "console.txt")
    log = os.path.join(scratch, "log.txt")
    command = [engine, "--config=project.log_dir=" + scratch, "--config=project.write_log_file=2"]
    command += ["--config=" + setting for setting in SETTINGS] + [project]
    # The keyboard focus and the pointer belong to the whole X server: hold the display's input lock
    # (shared with the window tests) while the window is up.
    with open("/tmp/qe_xinput_%s.lock" % os.environ["DISPLAY"], "w") as lock, open(console, "w") as out:
        hold_input_lock(lock, "test_docs_examples")
        deadline = time.monotonic() + 60
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT, cwd=scratch)
        click = click_window_centre(process, log, deadline)
        try:
            code = process.wait(max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            code = None
            process.kill()
            process.wait()
    return code, click, read(log), read(console)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    engine = os.path.abspath(sys.argv[1])
    started = time.monotonic()
    with open(os.path.join(ROOT, "docs", "content.md"), encoding="utf-8") as fh:
        blocks = examples(fh.read())
    if not has_display("test_docs_examples"):
        print("test_docs_examples: no display; skipped")
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory(prefix="qe_docs_examples_") as scratch:
        game = os.path.join(scratch, "game")
        placed = build_game(game, blocks)
        for path in unreferenced(game, placed):
            number, heading = placed[path]
            failures.append("the example of docs/content.md:%d ('%s', %s) is named by nothing in the game"
                            % (number, heading, path))
        out = os.path.join(scratch, "out")
        command = ["/usr/bin/python3", os.path.join(ROOT, "tools", "qecontent.py"), game, out, "--werror"]
        if os.environ.get("QE_PROTOC"):
            command += ["--protoc", os.environ["QE_PROTOC"]]
        if os.environ.get("QE_PROTO_PATH"):
            command += ["--proto-path", os.environ["QE_PROTO_PATH"]]
        if "QE_LUAJIT" in os.environ:
            command += ["--luajit=" + os.environ["QE_LUAJIT"]]
        tool = subprocess.run(command, capture_output=True, text=True, cwd=scratch)
        if tool.returncode != 0 or tool.stderr.strip():
            failures.append("the content tool:\n" + name_examples(tool.stderr.replace(game + "/", ""), placed))
        else:
            code, click, log, console = run_engine(engine, os.path.join(out, "game.projectc"), scratch)
            complaints = [line for line in (log + console).splitlines()
                          if (re.match(r"(WARNING|ERROR|FATAL):", line) or "Sanitizer" in line) and
                          not NO_SOUND_DEVICE.search(line)]
            if code is None:
                failures.append("the engine did not end within 60 s")
            elif code != 0:
                failures.append("the engine ended with exit code %d" % code)
            if DONE_LINE not in log:
                failures.append("no '%s' in the game's log" % DONE_LINE)
            if click:
                failures.append("no click: " + click)
            else:
                # The examples the click is to reach, by their docs lines.
                where = {heading.split()[0]: number for number, heading, _ in blocks}
                if GUI_CLICK_LINE not in log:
                    failures.append("the GUI script example (docs/content.md:%d) got no click on its panel "
                                    "(no '%s' in the game's log)" % (where[".gui_script"], GUI_CLICK_LINE))
                if NO_LEVEL_CLICK_LINE in log:
                    failures.append("the click did not reach the level of the collection proxy example "
                                    "(docs/content.md:%d)" % where[".collectionproxy"])
            if complaints:
                failures.append("the engine logged:\n  " + "\n  ".join(complaints))
            if failures:
                print("--- game log\n" + log[-6000:] + "\n--- console\n" + console[-4000:])
    for failure in failures:
        print("test_docs_examples: " + failure)
    if failures:
        return 1
    print("test_docs_examples: ok (%d examples, %.1f s)" % (len(blocks), time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
