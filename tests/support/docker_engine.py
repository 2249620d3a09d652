"""A real Docker engine (Debian's dockerd) for Python tests: the counterpart
of docker_engine.h. Its own data root, exec root, pid file and socket in a
temporary folder, no bridge and no iptables rules; the socket belongs to
the test login's group, so that a login over the test sshd reaches it with
DOCKER_HOST. Test images are built offline from Debian's static busybox.

    engine = DockerEngine()                 # waits until the daemon answers
    engine.host                             # "unix://..." for DOCKER_HOST
    engine.busybox_image()                  # "tx-busybox:1", built once
    engine.docker("create", "--name", "c1", "--stop-signal=SIGKILL", "tx-busybox:1")
    engine.close()                          # stops the daemon by its pid

Runs as root under /usr/bin/python3, standard library only. Create it and
close it on one thread that outlives the daemon (the daemon dies with the
thread that started it).
"""

import ctypes
import grp
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

__all__ = ["DockerEngine", "DockerError"]

DOCKERD = "/usr/sbin/dockerd"
# The engine's own client, the same release as the engine.
ENGINE_CLIENT = "/usr/bin/docker"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class DockerError(RuntimeError):
    """The engine did not come up, or one of its commands failed; the text says why."""


def _die_with(parent_pid):
    def preexec():
        if _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
            os._exit(1)
        if os.getppid() != parent_pid:
            os._exit(1)
        os.setsid()

    return preexec


class DockerEngine:
    def __init__(self, login):
        """Starts the daemon; `login` is the user whose group may use its socket."""
        if not (os.access(DOCKERD, os.X_OK) and os.access(ENGINE_CLIENT, os.X_OK)):
            raise DockerError("the Docker engine is not installed (docker.io, scripts/install-test-deps)")
        self._busybox = None
        self._proc = None
        # /tmp, and readable by others: the login reaches the socket below it.
        self.work_dir = Path(tempfile.mkdtemp(prefix="tarvex-docker-", dir="/tmp"))
        os.chmod(self.work_dir, 0o755)
        try:
            (self.work_dir / "run").mkdir()
            self.host = "unix://%s" % (self.work_dir / "run" / "docker.sock")
            self._start(grp.getgrgid(pwd.getpwnam(login).pw_gid).gr_name)
        except BaseException:
            self.close()
            raise

    def _start(self, group):
        d = self.work_dir
        argv = [DOCKERD, "--data-root=%s" % (d / "data"), "--exec-root=%s" % (d / "exec"),
                "--pidfile=%s" % (d / "docker.pid"), "--host=" + self.host, "--group=" + group,
                "--bridge=none", "--iptables=false", "--ip-forward=false", "--ip-masq=false",
                "--userland-proxy=false", "--shutdown-timeout=2"]
        with open(d / "dockerd.log", "ab") as log:
            self._proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                          close_fds=True, preexec_fn=_die_with(os.getpid()))
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            ping = subprocess.run([ENGINE_CLIENT, "--host=" + self.host, "version", "--format",
                                   "{{.Server.Version}}"], capture_output=True, check=False)
            if ping.returncode == 0:
                return
            if self._proc.poll() is not None:
                self._proc = None
                raise DockerError("dockerd ended before it answered; log:\n" + self.log_text())
            if time.monotonic() > deadline:
                raise DockerError("dockerd did not answer within a minute; log:\n" + self.log_text())
            time.sleep(0.05)

    def log_text(self):
        try:
            return (self.work_dir / "dockerd.log").read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    def docker(self, *args):
        """Runs the engine's client as root; gives its standard output."""
        run = subprocess.run([ENGINE_CLIENT, "--host=" + self.host, *args], capture_output=True, text=True,
                             check=False, timeout=120)
        if run.returncode != 0:
            raise DockerError("docker %s failed (%d):\n%s%s" % (" ".join(args), run.returncode, run.stdout,
                                                                 run.stderr))
        return run.stdout

    def busybox_image(self):
        """busybox with its applets as "tx-busybox:1" (command sh). A shell or
        sleep as the container's first process ignores SIGTERM: create
        containers with --stop-signal=SIGKILL, or stops take 10 s."""
        if self._busybox:
            return self._busybox
        root = self.work_dir / "image-busybox"
        (root / "bin").mkdir(parents=True)
        shutil.copy("/bin/busybox", root / "bin" / "busybox")
        applets = subprocess.run(["/bin/busybox", "--list"], capture_output=True, text=True, check=True).stdout
        for name in applets.split():
            if name != "busybox":
                os.symlink("busybox", root / "bin" / name)
        # One imported layer: no build steps, no intermediate images.
        tar = subprocess.run(["tar", "-C", str(root), "-c", "."], capture_output=True, check=True).stdout
        run = subprocess.run([ENGINE_CLIENT, "--host=" + self.host, "import", "--change", 'CMD ["sh"]',
                              "-", "tx-busybox:1"], input=tar,
                             capture_output=True, check=False, timeout=120)
        if run.returncode != 0:
            raise DockerError("docker import failed (%d):\n%s" % (run.returncode, run.stderr.decode(errors="replace")))
        self._busybox = "tx-busybox:1"
        return self._busybox

    def close(self):
        """Stops the daemon (its containers with it) and removes its folder."""
        if self._proc is not None:
            self._proc.terminate()
            try:
                self._proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc = None
        # Container layers may stay mounted for a moment after the daemon ends.
        for _ in range(3):
            subprocess.run(["rm", "-rf", str(self.work_dir)], check=False, capture_output=True)
            if not self.work_dir.exists():
                return
            time.sleep(0.5)
