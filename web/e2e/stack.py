#!/usr/bin/python3
"""Starts what the page's end-to-end tests talk to, all on 127.0.0.1: the
account service stand-in, two real sshd servers (web1, db1) and a real
tarvex-webhost whose cloud service is the stand-in; beside them our own
account service, tarvex-cloud, with one account made by `add-user`, and a
second tarvex-webhost signing in against it (both sides hold the same key
for that web host's origin); and a real Docker engine on a private socket,
which web1's logins reach through DOCKER_HOST, holding an offline busybox
image and a container made from it but not started. Writes a JSON record
describing them to --out once everything listens, then runs until SIGTERM
(or until its standard input closes) and stops everything it started.

    stack.py --bin-dir build/bin --support-dir tests/support --out stack.json
"""
import argparse
import json
import os
import secrets
import signal
import socket
import sqlite3
import string
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

READY_TIMEOUT = 30.0
TEAM = "T1"
# Made, not started: the Docker test starts it from the page.
DOCKER_CONTAINER = "tx-web"
OTHER_TEAM = "T2"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(name, port, popen, log_path):
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        if popen.poll() is not None:
            raise SystemExit("%s exited early:\n%s" % (name, Path(log_path).read_text(errors="replace")[-4000:]))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("%s did not listen on port %d" % (name, port))


def start(name, argv, env, cwd, log_path, port):
    """Starts a program that serves on 127.0.0.1:`port` and waits until it listens."""
    with open(log_path, "wb") as log:
        popen = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT)
    wait_for_port(name, port, popen, log_path)
    return popen


def write_private(path, text):
    """Writes a file only its owner may read, as key tables must be."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def team_of(data, email):
    """The team id of the account `email` in the store of the tarvex-cloud
    whose data folder is `data` (the account's own team, made with it)."""
    with sqlite3.connect(os.path.join(data, "cloud.sqlite")) as db:
        uid = json.loads(db.execute("SELECT body FROM records WHERE kind = 'email' AND id = ?",
                                    (email,)).fetchone()[0])["uid"]
        user = json.loads(db.execute("SELECT body FROM records WHERE kind = 'user' AND id = ?",
                                     (uid,)).fetchone()[0])
    return user["teams"][0]


def start_account_service(bin_dir, work, origin, email, password):
    """tarvex-cloud on a free port, holding `origin`'s key and one account;
    returns (process, its base URL, the key, the account's team id)."""
    data = os.path.join(work, "cloud-data")
    os.mkdir(data, 0o700)
    # Key tables hold keys of letters and digits only.
    key = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(60))
    write_private(os.path.join(data, "tbhs.json"), json.dumps({origin: key}))
    cloud = os.path.join(bin_dir, "tarvex-cloud")
    subprocess.run([cloud, "--data", data, "add-user", email], input=(password + "\n").encode(), check=True,
                   stdout=subprocess.DEVNULL, timeout=60)
    tid = team_of(data, email)
    port = free_port()
    popen = start("tarvex-cloud", [cloud, "--listen", "127.0.0.1:%d" % port, "--data", data], dict(os.environ),
                  data, os.path.join(work, "cloud.log"), port)
    return popen, "http://127.0.0.1:%d" % port, key, tid


def tasks(shared):
    log = os.path.join(shared, "log")
    step = lambda name: 'echo "%s ${SSH_CONNECTION##* }" >> %s' % (name, log)  # noqa: E731
    return [
        {"name": "where", "cmds": ['echo "where-$((6*7)) port ${SSH_CONNECTION##* }"']},
        {"name": "build", "cmds": [step("build"), "echo built-$((1+1))"]},
        {"name": "migrate", "cmds": [step("migrate"), "echo migrated-$((2+2))"]},
        {"name": "restart", "cmds": [step("restart"), "echo restarted-$((3+3))"]},
        # Holds its shell until the test creates the file `release`; the
        # wait runs in one child process, so the shell counts as busy.
        {"name": "hold", "cmds": ["bash -c 'while [ ! -e %s ]; do sleep 0.1; done'; echo released-$((5+5))"
                                  % os.path.join(shared, "release")]},
        {"name": "ask", "interaction": "interactive", "cmds": ["read -p 'name? ' n; echo hi-$n-$((1+1))"]},
        {"name": "progress", "cmds": ["for p in 10 40 70 100; do printf '\\rcopying %3d%%' $p; sleep 0.1; done; echo"]},
    ]


def session(sshd_by_key, shared, accesses, team=TEAM, name="Platform team"):
    return {
        "team0": team,
        "teams": {TEAM: {"tname": "Platform team"}, OTHER_TEAM: {"tname": "Data team"}},
        "email": "ada@example.test",
        "servers": [{"key": key, "address": s.host, "port": s.port, "username": s.user, "password": s.password}
                    for key, s in sshd_by_key.items()],
        "tasks": tasks(shared),
        "pipelines": [{"name": "deploy", "steps": [{"target": "web1", "tasks": ["build"]},
                                                   {"target": "db1", "tasks": ["migrate"]},
                                                   {"target": "web1", "tasks": ["restart"]}]}],
        "accesses": accesses,
        "tname": name,
    }


def write_schedule_setup(home, web1, origin):
    data = os.path.join(home, ".tarvex")
    os.makedirs(os.path.join(data, "teams"), mode=0o700, exist_ok=True)
    team = {"tname": "Platform team",
            "servers": [{"key": "web1", "address": web1.host, "port": web1.port}],
            "tasks": [{"name": "hello", "cmds": ["echo hello-$((6*7)) done"]}],
            "pipelines": []}
    with open(os.path.join(data, "teams", TEAM + ".json"), "w") as f:
        json.dump(team, f)
    # The web host serves both teams that the page's sessions name, as the
    # desktop leaves it when both apply it to themselves.
    with open(os.path.join(data, "teams", OTHER_TEAM + ".json"), "w") as f:
        json.dump({"tname": "Data team", "servers": [], "tasks": [], "pipelines": []}, f)
    credentials = {"credentialListing": [{"alias": "login", "type": "password", "username": web1.user,
                                          "password": web1.password}],
                   "credentialMapping": {TEAM: {"web1": "login"}}}
    write_private(os.path.join(data, "credentials.json"), json.dumps(credentials))
    # One item that waits: a daily run starting tomorrow.
    tomorrow = int((time.time() + 86400) * 1000)
    nightly = {"title": "nightly", "type": "interval", "tname": "Platform team", "tid": TEAM, "running": True,
               "action": ":hello@web1", "start": tomorrow, "end": 0, "interval": 86400, "runMode": "command"}
    write_private(os.path.join(data, "webhost.json"), json.dumps({"tbh": origin, "schedules": [nightly]}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--support-dir", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.support_dir)
    from cloud_standin import CloudStandin
    from docker_engine import DockerEngine
    from sshd_harness import SshdServer, TestAccount

    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(name, None)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()

    work = tempfile.mkdtemp(prefix="tx-web-e2e-")
    shared = os.path.join(work, "shared")
    os.mkdir(shared)
    os.chmod(work, 0o755)
    os.chmod(shared, 0o1777)
    home = os.path.join(work, "home")
    os.mkdir(home)

    cloud = CloudStandin()
    cloud.start()
    docker = None
    servers = {}
    webhost = None
    account_service = None
    signin_host = None
    try:
        docker = DockerEngine(TestAccount.get().user)
        docker.docker("create", "--name", DOCKER_CONTAINER, "--network", "none", "--stop-signal=SIGKILL",
                      docker.busybox_image(), "sleep", "3600")
        servers["web1"] = SshdServer(environment=["DOCKER_HOST=" + docker.host])
        servers["db1"] = SshdServer()
        full = {"terminal": True, "writable": True, "sftp": True, "docker": True}
        cloud.set_session("tok-full", session(servers, shared, full))
        # The team test switches its token's current team, so it has its own.
        cloud.set_session("tok-team", session(servers, shared, full))
        cloud.set_session("tok-team", session({"db1": servers["db1"]}, shared, full, OTHER_TEAM, "Data team"),
                          current=False)
        cloud.set_session("tok-noterm", session(servers, shared, dict(full, terminal=False)))
        cloud.set_session("tok-nodocker", session(servers, shared, dict(full, docker=False)))
        # A server that refuses connections: nothing listens on its port.
        down = session(servers, shared, full)
        down["servers"].append({"key": "down1", "address": "127.0.0.1", "port": free_port(),
                                "username": servers["web1"].user, "password": servers["web1"].password})
        cloud.set_session("tok-down", down)
        # A server synced from the team without its secret: this web host
        # holds no login for it.
        bare = session(servers, shared, full)
        bare["servers"].append({"key": "bare1", "address": "127.0.0.1", "port": servers["db1"].port,
                                "username": servers["db1"].user})
        cloud.set_session("tok-bare", bare)

        webhost_bin = os.path.join(args.bin_dir, "tarvex-webhost")
        port = free_port()
        log_path = os.path.join(work, "webhost.log")
        # The web host also runs schedules of team T1 on web1 (its team data,
        # credentials and webhost.json as the desktop would write them);
        # tests add items to webhost.json and call the signed reload route.
        schedule_key = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(60))
        origin = "http://127.0.0.1:%d" % port
        write_schedule_setup(home, servers["web1"], origin)
        webhost = start("tarvex-webhost", [webhost_bin, "--host", "127.0.0.1", "--port", str(port)],
                        dict(os.environ, HOME=home, TARVEX_HOST=cloud.base_url,
                             WEBHOST_CONFIG=schedule_key + "@" + origin,
                             TARVEX_GITHUB_CLIENT_ID="e2e-github-app", TARVEX_GOOGLE_CLIENT_ID=""),
                        home, log_path, port)

        # The web host that signs in against tarvex-cloud has a home of its
        # own, whose key table names its origin, and no OAuth app (the other
        # one has a GitHub app).
        signin_port = free_port()
        signin_origin = "http://127.0.0.1:%d" % signin_port
        account = {"email": "grace@example.test", "password": "grace's long password"}
        account_service, account_url, key, account_team = start_account_service(
            args.bin_dir, work, signin_origin, account["email"], account["password"])
        signin_home = os.path.join(work, "signin-home")
        os.makedirs(os.path.join(signin_home, ".tarvex", "teams"), 0o700)
        os.chmod(os.path.join(signin_home, ".tarvex"), 0o700)
        write_private(os.path.join(signin_home, ".tarvex", "tbhs.json"), json.dumps({signin_origin: key}))
        # It serves the account's team, as the desktop's copy of its team data
        # would have it do.
        write_private(os.path.join(signin_home, ".tarvex", "teams", account_team + ".json"),
                      json.dumps({"tname": "grace", "servers": [], "tasks": [], "pipelines": []}))
        signin_host = start("tarvex-webhost", [webhost_bin, "--host", "127.0.0.1", "--port", str(signin_port)],
                            dict(os.environ, HOME=signin_home, TARVEX_HOST=account_url,
                                 TARVEX_GITHUB_CLIENT_ID="", TARVEX_GOOGLE_CLIENT_ID=""), signin_home,
                            os.path.join(work, "signin-webhost.log"), signin_port)
        record = {
            "baseUrl": "http://127.0.0.1:%d" % port,
            "cloudUrl": cloud.base_url,
            "ports": {key: s.port for key, s in servers.items()},
            "shared": shared,
            "user": servers["web1"].user,
            "password": servers["web1"].password,
            "dockerHost": docker.host,
            "dockerContainer": DOCKER_CONTAINER,
            "key": str(servers["web1"].key_path("ed25519")),
            "webhostPid": webhost.pid,
            "webhostHome": home,
            "scheduleKey": schedule_key,
            "webhostLog": log_path,
            "signin": dict(account, baseUrl=signin_origin, cloudUrl=account_url),
        }
        tmp = args.out + ".tmp"
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.replace(tmp, args.out)
        while not stop.wait(0.5):
            if webhost.poll() is not None:
                sys.stderr.write("tarvex-webhost ended:\n" + Path(log_path).read_text(errors="replace")[-4000:])
                return 1
        return 0
    finally:
        for popen in (webhost, signin_host, account_service):
            if popen and popen.poll() is None:
                popen.terminate()
                try:
                    popen.wait(15)
                except subprocess.TimeoutExpired:
                    popen.kill()
                    popen.wait()
        for s in servers.values():
            s.close()
        if docker:
            docker.close()
        cloud.stop()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
