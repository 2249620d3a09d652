"""Fixtures for black-box tests of the built executables.

`cloud`        an in-process cloud account service stand-in (see
               tests/support/cloud_standin.py), fresh for each test
`home`         a temporary folder to serve as HOME for a program under test
`free_port`    a function that returns a free port on 127.0.0.1
`bin_dir`      where the built executables are (TARVEX_BIN_DIR)
`launch`       starts a built executable with HOME and TARVEX_HOST set, waits
               for its port and stops it with SIGTERM after the test
`webhost`      a running tarvex-webhost on 127.0.0.1 (skips when not built)

Tests and the programs they start talk to 127.0.0.0/8 only.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

SUPPORT_DIR = Path(os.environ.get("TARVEX_TEST_SUPPORT_DIR") or Path(__file__).resolve().parent.parent / "support")
sys.path.insert(0, str(SUPPORT_DIR))

from cloud_standin import CloudStandin  # noqa: E402

# ---- Plugins from helper modules beside this file -----------------------------
# The sshd fixtures are kept in sshd_fixtures.py; enable them here with
pytest_plugins = ["sshd_fixtures"]
# ---------------------------------------------------------------------------------

DEFAULT_BIN_DIR = "/work/main/build/bin"
READY_TIMEOUT = 30.0
STOP_TIMEOUT = 15.0

# A proxy from the environment would take loopback requests (ours through
# `requests`, the program's through libcurl) somewhere else.
for _name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
    os.environ.pop(_name, None)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Lets fixtures see at teardown whether the test failed.
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


def _test_failed(node):
    return any(getattr(getattr(node, "rep_" + when, None), "failed", False) for when in ("setup", "call"))


def pick_free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RunningBinary:
    """A started executable. Its standard output and error go to `log_path`."""

    def __init__(self, name, popen, port, log_path):
        self.name = name
        self.popen = popen
        self.port = port
        self.log_path = log_path

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def log_text(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def stop(self, timeout=STOP_TIMEOUT):
        """SIGTERM, then wait; returns the exit status (negative: killed by
        that signal). Kills the process if it does not end in time."""
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise AssertionError("%s ignored SIGTERM for %.0f s\n%s"
                                     % (self.name, timeout, self.log_text()[-4000:]))
        return self.popen.returncode

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
        self.popen.wait()


@pytest.fixture(scope="session")
def bin_dir():
    return Path(os.environ.get("TARVEX_BIN_DIR") or DEFAULT_BIN_DIR)


@pytest.fixture
def cloud():
    with CloudStandin() as standin:
        yield standin


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def free_port():
    return pick_free_port


@pytest.fixture
def launch(request, bin_dir, cloud, home, tmp_path):
    """launch(name, args, port, env=None) -> RunningBinary.

    Skips the test when the executable has not been built. The environment is
    ours with HOME = `home` and TARVEX_HOST = the stand-in, then `env` on top.
    After the test each program gets SIGTERM and must exit with status 0; when
    the test has failed it is killed instead and its log is printed."""
    started = []

    def start(name, args=(), port=None, env=None, ready_timeout=READY_TIMEOUT):
        path = bin_dir / name
        if not os.access(path, os.X_OK):
            pytest.skip("%s has not been built (%s)" % (name, path))
        full_env = dict(os.environ, HOME=str(home), TARVEX_HOST=cloud.base_url)
        full_env.update(env or {})
        log_path = tmp_path / ("%s-%d.log" % (name, len(started)))
        with open(log_path, "wb") as log:
            popen = subprocess.Popen([str(path), *map(str, args)], env=full_env, cwd=str(home),
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        running = RunningBinary(name, popen, port, log_path)
        started.append(running)
        if port is not None:
            _wait_for_port(running, ready_timeout)
        return running

    yield start

    failed = _test_failed(request.node)
    problems = []
    for running in reversed(started):
        if failed:
            running.kill()
            sys.stderr.write("---- %s log ----\n%s\n" % (running.name, running.log_text()[-8000:]))
            continue
        try:
            status = running.stop()
        except AssertionError as e:
            problems.append(str(e))
            continue
        if status != 0:
            problems.append("%s exited with status %d\n%s" % (running.name, status, running.log_text()[-4000:]))
    assert not problems, "\n".join(problems)


def _wait_for_port(running, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if running.popen.poll() is not None:
            raise AssertionError("%s exited with status %d before listening\n%s"
                                 % (running.name, running.popen.returncode, running.log_text()[-4000:]))
        try:
            with socket.create_connection(("127.0.0.1", running.port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    running.kill()
    raise AssertionError("%s did not listen on port %d within %.0f s\n%s"
                         % (running.name, running.port, timeout, running.log_text()[-4000:]))


SERVED_TEAM = "T1"


def serve_team(home, tid, record=None):
    """Gives the web host of `home` the team data file of team `tid`, as the
    desktop leaves it when the team applies the web host to itself: a web host
    serves exactly the teams whose files it holds."""
    teams = home / ".tarvex" / "teams"
    teams.mkdir(parents=True, exist_ok=True)
    for folder in (home / ".tarvex", teams):
        folder.chmod(0o700)
    path = teams / (tid + ".json")
    path.write_text(json.dumps(record if record is not None else {"servers": []}))
    path.chmod(0o600)


@pytest.fixture
def webhost(launch, free_port, home):
    """tarvex-webhost on 127.0.0.1, its cloud service the `cloud` stand-in,
    serving the team SERVED_TEAM that the suites sign in as."""
    serve_team(home, SERVED_TEAM)
    port = free_port()
    return launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port)
