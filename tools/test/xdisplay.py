"""The X display of the Python window tests, every wait bounded and named
with the display when it gives up (tools/test/engine_window_test.sh does the
same for the shell tests)."""
import fcntl
import os
import subprocess
import sys
import time

X_WAIT = 20      # seconds one xdotool call may wait for the server's answer
LOCK_WAIT = 60   # seconds another test may hold the display's input lock


def xdotool(*args):
    """Runs xdotool with the arguments; its completed process (text output).
    A server that does not answer within X_WAIT s gives exit code 124, as
    timeout(1) does, and the reason in `stderr`."""
    try:
        return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=X_WAIT)
    except subprocess.TimeoutExpired:
        reason = "the X server on %s did not answer 'xdotool %s' within %d s" % (
            os.environ.get("DISPLAY", ""), " ".join(args), X_WAIT)
        return subprocess.CompletedProcess(["xdotool", *args], 124, "", reason)


def has_display(name):
    """Whether DISPLAY names a display that answers; a display that does not
    answer in time ends the test `name` as failed."""
    if not os.environ.get("DISPLAY"):
        return False
    answer = xdotool("getdisplaygeometry")
    if answer.returncode == 124:
        sys.exit("%s: %s" % (name, answer.stderr))
    return answer.returncode == 0


def hold_input_lock(lock, name):
    """Takes the display's input lock on the open file `lock` (shared with the
    other window tests); a lock another process still holds after LOCK_WAIT s
    ends the test `name` as failed."""
    deadline = time.monotonic() + LOCK_WAIT
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                sys.exit("%s: the input lock %s of display %s is still held after %d s"
                         % (name, lock.name, os.environ.get("DISPLAY", ""), LOCK_WAIT))
            time.sleep(0.05)
