"""The desktop program as a user meets it: its window on a private X server,
the page served by its own server, the close confirmation, the
fallback window when the port is taken, and the end of the run."""
import hashlib
import hmac
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.parse
from pathlib import Path

import pytest
import requests

from x11_display import X11, XvfbServer, colour_counts, die_with_parent, screenshot

DESKTOP_PORT = 19790
# The sign-in screen's main button (the dark theme's accent colour): the page
# shows it once the desktop bridge has answered whether a session is kept.
BRIDGE_OK_COLOUR = "#3B82F6"
# The signed-in page's side bar (the dark theme's surface colour).
SIDEBAR_COLOUR = "#11161D"
# The background of the banner that says the page is still connecting.
BANNER_COLOUR = "#171E27"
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


# The desktop's origin, as the account service and the window's key table
# know it; letters and digits only, as key tables hold them.
SIGNIN_KEY = "Desk" + "0top" * 14
ACCOUNT = ("grace@example.test", "grace's long password")


def _signed(record, key):
    text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return dict(record, sig=hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest())


def _token_of_account(base):
    """A session of the account through the service's own sign-in, for
    filling the account's team before the window signs in."""
    ready = _signed({"cid": "setup", "ua": "pytest", "tbh": "http://127.0.0.1:%d" % DESKTOP_PORT,
                     "nonce": "setup123"}, SIGNIN_KEY)
    state = requests.post(base + "/txapi/signin/getready", json=ready, timeout=30).json()["state"]
    page = requests.post(base + "/email-oauth", data={"state": state, "email": ACCOUNT[0], "password": ACCOUNT[1]},
                         allow_redirects=False, timeout=30)
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(page.headers["Location"]).query))
    return requests.post(base + "/txapi/signin/finish", json=query, timeout=30).json()["data"]["token"]


@pytest.fixture
def account_service(launch, free_port, bin_dir, tmp_path):
    """tarvex-cloud holding the desktop origin's key and one account whose
    team has two servers and a task."""
    data = tmp_path / "cloud-data"
    data.mkdir(mode=0o700)
    (data / "tbhs.json").write_text(json.dumps({"http://127.0.0.1:%d" % DESKTOP_PORT: SIGNIN_KEY}))
    (data / "tbhs.json").chmod(0o600)
    subprocess.run([str(Path(bin_dir) / "tarvex-cloud"), "--data", str(data), "add-user", ACCOUNT[0]],
                   input=(ACCOUNT[1] + "\n").encode(), check=True, stdout=subprocess.DEVNULL, timeout=60)
    port = free_port()
    base = launch("tarvex-cloud", ["--listen", "127.0.0.1:%d" % port, "--data", data], port=port).base_url
    auth = {"Authorization": "Bearer " + _token_of_account(base)}
    for kind, items in (("servers", [{"key": "web1", "address": "127.0.0.1", "port": 2201, "username": "deploy"},
                                     {"key": "db1", "address": "127.0.0.1", "port": 2202, "username": "deploy"}]),
                        ("tasks", [{"name": "uptime", "cmds": ["uptime"]}])):
        reply = requests.post(base + "/txapi/user/" + kind, json={kind: items}, headers=auth, timeout=30)
        assert reply.json()[kind] == items, reply.text
    return base


def test_sign_in_through_the_window_shows_the_team(desktop, xserver, home, tmp_path, account_service):
    server, x11 = xserver
    (home / ".tarvex").mkdir(mode=0o700)
    table = home / ".tarvex" / "tbhs.json"
    table.write_text(json.dumps({"http://127.0.0.1:%d" % DESKTOP_PORT: SIGNIN_KEY}))
    table.chmod(0o600)
    # The system browser: a script that notes the address it is given.
    opened = tmp_path / "opened.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % opened)
    browser.chmod(0o755)

    run = desktop(env={"TARVEX_HOST": account_service, "BROWSER": str(browser)})
    window = x11.wait_for_window("Tarvex", timeout=START_TIMEOUT, alive=run.alive)
    wait_for_colour(server.name, tmp_path / "signin.png", BRIDGE_OK_COLOUR, 400)

    # The sign-in page gives its first button the focus: Return is a click.
    x11.press_key(window, "Return")
    url = wait_until(lambda: opened.exists() and opened.read_text().strip(), what="the browser to be opened")
    assert url.startswith(account_service + "/email-oauth?"), url

    # The person's part in the browser: the service's page, the form, and the
    # way back to the window's own server.
    browser_session = requests.Session()
    form = browser_session.get(url, timeout=30)
    assert form.status_code == 200 and "password" in form.text.lower()
    state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))["state"]
    back = browser_session.post(account_service + "/email-oauth",
                                data={"state": state, "email": ACCOUNT[0], "password": ACCOUNT[1]},
                                allow_redirects=False, timeout=30)
    assert back.status_code == 303, back.text
    callback = back.headers["Location"]
    assert callback.startswith("http://127.0.0.1:%d/" % DESKTOP_PORT), callback
    assert browser_session.get(callback, timeout=30).status_code == 200

    # The window follows by itself: the team's servers appear in the side
    # bar, drawn in the side bar's own colour, beside the signed-in account.
    shot = tmp_path / "signed-in.png"

    def signed_in():
        screenshot(server.name, shot)
        counts = colour_counts(shot)
        # The side bar's surface, no longer the sign-in page's big button, and
        # no "Connecting to Tarvex..." banner: the workspace stream is open.
        return counts if (counts.get(SIDEBAR_COLOUR, 0) > 150000 and counts.get(BRIDGE_OK_COLOUR, 0) < 4000
                          and counts.get(BANNER_COLOUR, 0) < 20000) else None

    counts = wait_until(signed_in, what="the signed-in page")
    assert len(counts) > 40, "the screen looks blank: %r" % counts
    if os.environ.get("TX_KEEP_SCREENSHOTS"):
        shutil.copy(shot, os.environ["TX_KEEP_SCREENSHOTS"])
    close_and_confirm(x11, run, window)
    assert run.wait_exit() == 0, run.report()
