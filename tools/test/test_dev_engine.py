#!/usr/bin/python3
"""The development engine beside the shipped one, on the same small game.

    test_dev_engine.py QEENGINE_DEV QEENGINE PROJECTC

The development engine must print the script's `print` lines on its console,
name hashes as text in a "could not be found" error, and serve its log on
the TCP port in QE_LOG_PORT (greeting "0 OK" and then sending log lines). The
shipped engine, run the same way, must do none of these: its console shows
only the error, with the hashes in hex (it keeps no texts of them), and
nothing listens on the port.
Needs an X display (the test run provides Xvfb); without one it reports
itself skipped (exit 77)."""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from qehash import hash64  # noqa: E402
from xdisplay import has_display, hold_input_lock  # noqa: E402

SKIP = 77
ERROR_LINE = "could not be found when dispatching message"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(path, text, process, seconds):
    """True once the file at `path` holds `text`; false after `seconds` or
    when the process ended without it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        if process.poll() is not None:
            with open(path, errors="replace") as f:
                return text in f.read()
        time.sleep(0.1)
    return False


def read_log_server(port, want, seconds):
    """Connects to the log server; returns (greeting, received text), or None
    when nothing listens. Reads until `want` arrived or `seconds` passed."""
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        return None
    received = b""
    deadline = time.monotonic() + seconds
    with conn:
        conn.settimeout(0.5)
        while time.monotonic() < deadline and want.encode() not in received.split(b"\n", 1)[-1]:
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            received += chunk
    text = received.decode(errors="replace")
    greeting, _, rest = text.partition("\n")
    return greeting, rest


def run(engine, project, scratch, name, port, dev):
    console = os.path.join(scratch, name + ".txt")
    env = dict(os.environ, QE_LOG_PORT=str(port))
    env.pop("QE_LOG_ADDRESS", None)
    with open(console, "w") as out:
        process = subprocess.Popen([engine, "--config=project.write_log_file=0", project], stdout=out,
                                   stderr=subprocess.STDOUT, cwd=scratch, env=env)
    failures = []
    try:
        if not wait_for(console, ERROR_LINE, process, 60):
            failures.append("no '%s' error on the console" % ERROR_LINE)
        served = read_log_server(port, "dev test: frame", 20)
        with open(console, errors="replace") as f:
            text = f.read()
        named = "Instance '/nobody_home' could not be found when dispatching message 'dev_test_ping'"
        in_hex = "Instance '%016x' could not be found when dispatching message '%016x'" % (
            hash64(b"/nobody_home"), hash64(b"dev_test_ping"))
        if dev:
            if "DEBUG:SCRIPT: dev test: init" not in text:
                failures.append("the script's print line is not on the console")
            if named not in text:
                failures.append("the error does not name the hashes: %r" % named)
            if served is None:
                failures.append("nothing answers on the log server port %d" % port)
            else:
                if served[0] != "0 OK":
                    failures.append("the log server greeted with %r, not '0 OK'" % served[0])
                if "dev test: frame" not in served[1]:
                    failures.append("the log server sent no script line: %r" % served[1][:400])
        else:
            if "dev test:" in text:
                failures.append("the shipped engine printed script output on the console")
            if named in text:
                failures.append("the shipped engine named the hashes of the error as text")
            if in_hex not in text:
                failures.append("the shipped engine's error does not give the hashes in hex: %r" % in_hex)
            if served is not None:
                failures.append("the shipped engine answered on the log server port %d" % port)
        if process.poll() is not None:
            failures.append("the engine ended early with exit code %d" % process.returncode)
    finally:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    if failures:
        with open(console, errors="replace") as f:
            print("--- %s console\n%s" % (name, f.read()[-4000:]))
    return ["%s: %s" % (name, f) for f in failures]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    dev_engine, engine, project = (os.path.abspath(p) for p in sys.argv[1:])
    if not has_display("test_dev_engine"):
        print("test_dev_engine: no display; skipped")
        return SKIP
    failures = []
    # The keyboard focus belongs to the whole X server: hold the display's
    # input lock (shared with the window tests) while the engines' windows
    # are up, so that they take no key presses meant for another test.
    lock = open("/tmp/qe_xinput_%s.lock" % os.environ["DISPLAY"], "w")
    hold_input_lock(lock, "test_dev_engine")
    with lock, tempfile.TemporaryDirectory() as scratch:
        failures += run(dev_engine, project, scratch, "qeengine_dev", free_port(), True)
        failures += run(engine, project, scratch, "qeengine", free_port(), False)
    for f in failures:
        print("test_dev_engine: " + f)
    if failures:
        return 1
    print("test_dev_engine: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
