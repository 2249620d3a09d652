"""A real OpenSSH sshd on 127.0.0.1 for tests, and the login it serves.

The Python counterpart of sshd_fixture.h: both call the script `test_sshd`
beside this file, which makes the user, the keys and the sshd_config, so the
two harnesses cannot drift apart.

    with SshdServer() as server:          # one server; make several for several
        server.host, server.port           # 127.0.0.1 and a free port
        server.user, server.password, server.passphrase
        server.key_path("rsa_pem")         # a kind from server.account.keys
        server.restart(new_host_key=True)  # same port, "changed host key"
        server.kill_connections()          # drop live sessions, keep listening
    with SilentPort() as silent:           # accepts TCP, never speaks
        silent.port

Runs as root under /usr/bin/python3, standard library only. Talks to
127.0.0.1 only.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

__all__ = ["HOST", "SshdError", "TestAccount", "SshdServer", "SilentPort", "pick_free_port"]

HOST = "127.0.0.1"
TEST_SSHD = Path(__file__).resolve().parent / "test_sshd"
# sshd re-executes itself for each connection and insists on an absolute path.
SSHD_PATH = "/usr/sbin/sshd"
LISTEN_TIMEOUT = 15.0
RESTART_TIMEOUT = 5.0
PORT_ATTEMPTS = 5

_PR_SET_PDEATHSIG = 1
# Loaded before any fork: the child must not have to dlopen anything.
_libc = ctypes.CDLL(None, use_errno=True)


class SshdError(RuntimeError):
    """The harness could not set up or control sshd; the text says why."""


def _run_test_sshd(*args):
    """Runs test_sshd and returns the name=value lines it printed."""
    result = subprocess.run(
        ["/bin/bash", str(TEST_SSHD), *args],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        check=False,
    )
    if result.returncode != 0:
        raise SshdError(f"test_sshd {' '.join(args)} failed (exit {result.returncode}):\n{result.stdout}")
    values = {}
    for line in result.stdout.splitlines():
        name, eq, value = line.partition("=")
        if eq and name:
            values[name] = value
    return values


def _required(values, name):
    if name not in values:
        raise SshdError(f"test_sshd did not print {name}")
    return values[name]


def pick_free_port():
    """A port free on 127.0.0.1 right now (another process may still take it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


@dataclass(frozen=True)
class TestAccount:
    """The throwaway system user every test sshd serves, with its secrets and
    client key files (one per kind, mode 0600, owned by root). Made once per
    machine by `test_sshd account`, read once per process."""

    __test__ = False  # not a pytest test class, despite the name

    user: str
    password: str
    passphrase: str
    home: Path
    keys: dict = field(default_factory=dict)  # kind -> Path, e.g. "rsa_pem"
    protected_keys: frozenset = frozenset()  # the kinds that need the passphrase

    _cached = None
    _lock = threading.Lock()

    @classmethod
    def get(cls):
        with cls._lock:
            if cls._cached is None:
                values = _run_test_sshd("account")
                cls._cached = cls(
                    user=_required(values, "user"),
                    password=_required(values, "password"),
                    passphrase=_required(values, "passphrase"),
                    home=Path(_required(values, "home")),
                    keys={name[4:]: Path(path) for name, path in values.items() if name.startswith("key.")},
                    protected_keys=frozenset(_required(values, "protected_keys").split()),
                )
            return cls._cached


def _die_with(parent_pid):
    # Runs in the forked child before exec. Without it a crashed test process
    # would leave sshd listening for ever.
    def preexec():
        if _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
            os._exit(1)
        if os.getppid() != parent_pid:
            os._exit(1)  # the parent died before prctl took effect

    return preexec


class SshdServer:
    """One real sshd on 127.0.0.1, a child process of this one, standing for one
    server. stop(), close() and leaving the `with` block end the daemon and
    every connection it accepted, by PID; if this process dies first, the
    kernel kills the daemon (PR_SET_PDEATHSIG). Files (sshd_config, host key,
    authorized_keys, sshd.log) live in work_dir, removed by close().

    Threads: create, start/stop/restart/kill_connections and close from one
    thread that outlives the daemon (normally the test's main thread): the
    kernel sends the death signal when the *thread* that forked sshd ends.
    host, port and the account values never change and may be read anywhere.
    """

    def __init__(self, environment=()):
        """`environment`: NAME=VALUE entries (no blanks) set in every session."""
        self.account = TestAccount.get()
        self._environment = tuple(environment)
        self.host = HOST
        self.port = 0
        self._proc = None
        self._paths = {}
        # /tmp, not TMPDIR: sshd reads authorized_keys as the test user, who
        # must be able to reach it.
        self.work_dir = Path(tempfile.mkdtemp(prefix="tarvex-sshd-", dir="/tmp"))
        try:
            for _ in range(PORT_ATTEMPTS):
                self.port = pick_free_port()
                if self._launch(new_host_key=False):
                    return
            raise SshdError(f"sshd found no free port on {HOST} in {PORT_ATTEMPTS} tries; log:\n{self.log_text()}")
        except BaseException:
            self.close()
            raise

    # ---- what a test connects with ----------------------------------------

    @property
    def user(self):
        return self.account.user

    @property
    def password(self):
        return self.account.password

    @property
    def passphrase(self):
        return self.account.passphrase

    def key_path(self, kind):
        """The private key file of `kind` (see account.keys), e.g. "ed25519"."""
        return self.account.keys[kind]

    @property
    def authorized_keys_path(self):
        """This instance's own copy; sshd reads it at each login, so edits
        apply to the next one."""
        return Path(self._paths["authorized_keys"])

    @property
    def host_public_key_path(self):
        return Path(self._paths["host_public_key"])

    @property
    def host_key_fingerprint(self):
        """"SHA256:<base64>" as ssh-keygen -l prints it; changes with
        restart(new_host_key=True)."""
        return self._paths["host_key_fingerprint"]

    @property
    def log_path(self):
        return Path(self._paths["log"])

    @property
    def pid(self):
        return self._proc.pid if self._proc else None

    @property
    def running(self):
        return self._proc is not None

    def log_text(self):
        """Everything sshd logged since the first start (LogLevel VERBOSE)."""
        try:
            return Path(self._paths["log"]).read_text(errors="replace")
        except (KeyError, OSError):
            return ""

    # ---- control ------------------------------------------------------------

    def start(self, new_host_key=False):
        """Starts again on the same port after stop()."""
        if self.running:
            raise SshdError(f"sshd already runs on {HOST}:{self.port}")
        # The old socket is closed, so a bind failure means another process
        # holds the port; allow it a moment, then say so.
        deadline = time.monotonic() + RESTART_TIMEOUT
        while not self._launch(new_host_key):
            new_host_key = False  # the first attempt already replaced it
            if time.monotonic() > deadline:
                raise SshdError(f"sshd could not listen on {HOST}:{self.port} again: the port is taken; "
                                f"log:\n{self.log_text()}")
            time.sleep(0.1)

    def stop(self):
        """The server goes away: the daemon and every connection it accepted."""
        if not self.running:
            return
        # Frozen, the daemon forks no new connection process while its tree is
        # collected; the connections must go first, because once the daemon
        # is gone they are re-parented and can no longer be found.
        os.kill(self._proc.pid, signal.SIGSTOP)
        try:
            _run_test_sshd("kill-connections", str(self._proc.pid))
        finally:
            self._kill_and_reap()

    def restart(self, new_host_key=False):
        self.stop()
        self.start(new_host_key)

    def kill_connections(self):
        """Kills the processes serving the current connections (and what they
        run); the daemon keeps accepting. Returns how many were killed."""
        if not self.running:
            return 0
        return int(_required(_run_test_sshd("kill-connections", str(self._proc.pid)), "killed"))

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.work_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"SshdServer({self.host}:{self.port}, pid={self.pid})"

    # ---- internals ------------------------------------------------------------

    def _launch(self, new_host_key):
        """Writes the config, starts sshd and waits for it. False when the port
        could not be bound."""
        args = ["config", str(self.work_dir), str(self.port)]
        if new_host_key:
            args.append("--new-host-key")
        for entry in self._environment:
            args += ["--set-env", entry]
        self._paths = _run_test_sshd(*args)
        log = Path(_required(self._paths, "log"))
        offset = log.stat().st_size if log.exists() else 0
        if not os.access(SSHD_PATH, os.X_OK):
            raise SshdError(f"{SSHD_PATH} is missing (package openssh-server)")
        with open(log, "ab") as log_file:
            self._proc = subprocess.Popen(
                [SSHD_PATH, "-D", "-e", "-f", _required(self._paths, "config")],
                stdin=subprocess.DEVNULL,
                stdout=log_file,
                stderr=subprocess.STDOUT,
                close_fds=True,
                preexec_fn=_die_with(os.getpid()),
            )
        return self._wait_until_listening(log, offset)

    def _wait_until_listening(self, log, offset):
        # sshd logs this after listen(), so the port accepts from then on. A
        # connect() probe could instead reach another process holding the port
        # while our sshd fails to bind it.
        ready = f"Server listening on {HOST} port {self.port}."
        deadline = time.monotonic() + LISTEN_TIMEOUT
        while True:
            text = _read_from(log, offset)
            if ready in text:
                return True
            status = self._proc.poll()
            if status is not None:
                self._proc = None
                text = _read_from(log, offset)
                if "Bind to port" in text or "Cannot bind any address" in text:
                    return False
                raise SshdError(f"sshd exited ({status}) before listening on {HOST}:{self.port}; log:\n{text}")
            if time.monotonic() > deadline:
                self._kill_and_reap()
                raise SshdError(f"sshd did not listen on {HOST}:{self.port} within {LISTEN_TIMEOUT:.0f} s; "
                                f"log:\n{text}")
            time.sleep(0.01)

    def _kill_and_reap(self):
        self._proc.kill()
        self._proc.wait()
        self._proc = None


def _read_from(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")
    except OSError:
        return ""


class SilentPort:
    """A port on 127.0.0.1 that completes TCP connections and never sends a
    byte, for connect and banner time-out tests. Nothing calls accept(): the
    kernel completes each handshake into the backlog, which is all a client
    sees."""

    def __init__(self):
        self.host = HOST
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self._socket.bind((HOST, 0))
            self._socket.listen(512)
        except BaseException:
            self._socket.close()
            raise
        self.port = self._socket.getsockname()[1]

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
