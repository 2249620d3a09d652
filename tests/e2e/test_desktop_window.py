"""The desktop program as a user meets it: its window on a private X server,
the page served by its own server, the close confirmation, the
fallback window when the port is taken, and the end of the run."""
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from x11_display import X11, XvfbServer, colour_counts, die_with_parent, screenshot

DESKTOP_PORT = 19790
# The sign-in screen's main button (the dark theme's accent colour): the page
# shows it once the desktop bridge has answered whether a session is kept.
BRIDGE_OK_COLOUR = "#3B82F6"
START_TIMEOUT = 90.0


@pytest.fixture
def xserver():
    server = XvfbServer()
    x11 = X11(server.name)
    yield server, x11
    x11.close()
    server.stop()


class Desktop:
    """One run of `tarvex`, its standard output and error kept apart."""

    def __init__(self, bin_dir, home, display, tmp_path, args=(), env=None):
        path = Path(bin_dir) / "tarvex"
        if not os.access(path, os.X_OK):
            pytest.skip("tarvex has not been built (%s)" % path)
        self.home = Path(home)
        self.stdout_path = tmp_path / "tarvex.stdout"
        self.stderr_path = tmp_path / "tarvex.stderr"
        full_env = dict(os.environ, HOME=str(home), DISPLAY=display)
        full_env.pop("WAYLAND_DISPLAY", None)
        # GTK and WebKit keep windows' objects alive past the end of the main
        # loop; leak checking of the window process says nothing useful here
        # (address errors are still caught).
        if "ASAN_OPTIONS" in full_env:
            full_env["ASAN_OPTIONS"] += ":detect_leaks=0"
        full_env.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.popen = subprocess.Popen([str(path), *args], env=full_env, cwd=str(home),
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                          preexec_fn=die_with_parent)

    def alive(self):
        return self.popen.poll() is None

    def stdout_lines(self):
        return self.stdout_path.read_text(errors="replace").splitlines()

    def wait_for_output(self, predicate, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(predicate(line) for line in self.stdout_lines()):
                return
            if not self.alive():
                break
            time.sleep(0.1)
        raise AssertionError("expected output did not come\n" + self.report())

    def wait_exit(self, timeout=60):
        return self.popen.wait(timeout)

    def report(self):
        return "stdout:\n%s\nstderr:\n%s" % (self.stdout_path.read_text(errors="replace")[-4000:],
                                             self.stderr_path.read_text(errors="replace")[-4000:])

    def stop(self):
        if self.alive():
            self.popen.kill()
        self.popen.wait()


@pytest.fixture
def desktop(bin_dir, home, xserver, tmp_path):
    server, _ = xserver
    runs = []

    def start(args=(), env=None):
        run = Desktop(bin_dir, home, server.name, tmp_path, args, env)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.stop()


def wait_until(condition, timeout=START_TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def wait_for_colour(display, path, colour, minimum):
    """Takes screenshots until at least `minimum` pixels have `colour`; gives
    the last screenshot's colour counts."""
    def found():
        screenshot(display, path)
        counts = colour_counts(path)
        return counts if counts.get(colour, 0) >= minimum else None

    return wait_until(found, what="%d pixels of %s on the screen" % (minimum, colour))


def close_and_confirm(x11, run, window, confirm=True):
    """Closes the window as the user would; answers the confirmation."""
    x11.request_close(window)
    dialog = x11.wait_for_window("Confirm close", alive=run.alive)
    x11.press_key(dialog, "Return" if confirm else "Escape")


def test_main_window_shows_the_sign_in_page_and_ends_after_confirmed_close(desktop, xserver, tmp_path):
    server, x11 = xserver
    run = desktop()
    window = x11.wait_for_window("Tarvex", timeout=START_TIMEOUT, alive=run.alive)
    assert x11.size(window) == (1280, 800)

    # The start routine loads the page and prints the page's user agent.
    run.wait_for_output(lambda line: "TarvexDesktop/3.9.23" in line)

    # The page came from the local server, and the bridge answered it.
    counts = wait_for_colour(server.name, tmp_path / "main.png", BRIDGE_OK_COLOUR, 400)
    assert len(counts) > 20, "the screen looks blank: %r" % counts

    # Cancelling the confirmation keeps the program running.
    close_and_confirm(x11, run, window, confirm=False)
    wait_until(lambda: not x11.windows_titled("Confirm close"), what="the dialog to go")
    assert run.alive()
    assert x11.windows_titled("Tarvex") == [window]

    close_and_confirm(x11, run, window, confirm=True)
    assert run.wait_exit() == 0, run.report()
    lines = run.stdout_lines()
    assert lines[-1] == "Bye.", run.report()
    assert "Failed to start websocket server." not in lines


def test_debug_mode_titles_the_window_and_logs_info(desktop, xserver, home):
    _, x11 = xserver
    run = desktop(["--debug", "1"])
    window = x11.wait_for_window("Tarvex - Debug", timeout=START_TIMEOUT, alive=run.alive)
    run.wait_for_output(lambda line: "TarvexDesktop/3.9.23" in line)
    close_and_confirm(x11, run, window)
    assert run.wait_exit() == 0, run.report()
    assert run.stdout_lines()[-1] == "Bye."
    assert " - INFO - " in (home / "tarvex.log").read_text()


def test_taken_port_gives_the_fallback_window(desktop, xserver, home, tmp_path):
    server, x11 = xserver
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", DESKTOP_PORT))
        holder.listen()
        run = desktop()
        window = x11.wait_for_window("Tarvex", timeout=START_TIMEOUT, alive=run.alive)
        assert x11.size(window) == (800, 600)
        run.wait_for_output(lambda line: line == "Failed to start websocket server.")

        # The page is drawn: its white, and the heading's letters in shades of grey.
        counts = wait_for_colour(server.name, tmp_path / "fallback.png", "#FFFFFF", 300000)
        assert len(counts) > 10, "no heading drawn: %r" % counts

        # No confirmation: the close ends the program.
        x11.request_close(window)
        assert run.wait_exit() == 0, run.report()
    lines = run.stdout_lines()
    assert lines[-1] == "Bye.", run.report()
    assert lines.count("Failed to start websocket server.") == 1
    assert not any("TarvexDesktop" in line for line in lines), "the start routine ran"
    log = (home / "tarvex.log").read_text()
    assert " - ERROR - " in log and "Failed to start websocket server." in log


def test_without_a_display_the_program_says_so_in_one_line(bin_dir, home):
    path = Path(bin_dir) / "tarvex"
    if not os.access(path, os.X_OK):
        pytest.skip("tarvex has not been built")
    env = dict(os.environ, HOME=str(home))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    r = subprocess.run([str(path)], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode != 0
    assert len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert "display" in r.stderr.lower()
    assert "Bye." not in r.stdout
