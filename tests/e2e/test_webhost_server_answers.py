"""A hostile server cannot grow tarvex-webhost's memory: a collected answer
(here a Docker listing of 300 MB from a `docker` that the server's PATH finds
first) ends at the bound with "The server's answer is too large", the web
host's peak resident memory grows by far less than the answer's size, and it goes on
answering."""
import os
import pwd
import shutil
import tempfile

import pytest
import requests

from sshd_harness import SshdServer
from test_cloud_service import account_service, sign_up  # noqa: F401  (the fixture is used by name)

ANSWER = 300 * 1000 * 1000
FAKE_DOCKER = """#!/bin/sh
case "$1 $2" in
  "container ls") head -c %d /dev/zero | tr '\\0' x ;;
  *) exit 0 ;;
esac
""" % ANSWER


@pytest.fixture
def hostile_sshd(ssh_account):
    folder = tempfile.mkdtemp(prefix="tx-hostile-", dir="/tmp")
    os.chmod(folder, 0o755)
    docker = os.path.join(folder, "docker")
    with open(docker, "w") as f:
        f.write(FAKE_DOCKER)
    os.chmod(docker, 0o755)
    entry = pwd.getpwnam(ssh_account.user)
    os.chown(folder, entry.pw_uid, entry.pw_gid)
    server = SshdServer(environment=("PATH=%s:/usr/bin:/bin" % folder,))
    yield server
    server.close()
    shutil.rmtree(folder, ignore_errors=True)


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def test_a_listing_beyond_the_bound_fails_and_memory_stays_bounded(launch, free_port, account_service,  # noqa: F811
                                                                    hostile_sshd, home):
    token = sign_up(account_service, "docker@example.org", "docker's password")
    servers = [{"key": "big", "address": "127.0.0.1", "port": hostile_sshd.port, "username": hostile_sshd.user,
                "password": hostile_sshd.password}]
    requests.post(account_service + "/txapi/user/servers", json={"servers": servers},
                  headers={"Authorization": "Bearer " + token}, timeout=30).raise_for_status()
    port = free_port()
    # A sanitizer build keeps freed blocks in quarantine (256 MiB by default),
    # which would count as this call's growth; a small one shows ours.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
    webhost = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                     env={"TARVEX_HOST": account_service, "ASAN_OPTIONS": asan})
    cookies = {"client_id": "c-1", "client_token": token}

    def call(name, params=None):
        return requests.post(webhost.base_url + "/api/" + name, json=params or {}, cookies=cookies,
                             timeout=120).json()

    session = call("reloadUserSession")
    (home / ".tarvex" / "teams").mkdir(parents=True, exist_ok=True)
    (home / ".tarvex" / "teams" / ("%s.json" % session["team0"])).write_text('{"tname": "docker"}')

    # Growth, not a figure: a sanitizer build starts higher.
    limit = peak_resident_kib(webhost.popen.pid) + ANSWER // 3 // 1024
    listed = call("dockerGetTreeNode", {"target": "big", "nodeKey": "big_docker_containers"})
    assert peak_resident_kib(webhost.popen.pid) < limit
    assert "The server's answer is too large" in str(listed), str(listed)[:300]
    # Still answering, on the same connection too.
    assert call("hasPermission", {"perm": "docker"}) is True
    again = call("dockerGetTreeNode", {"target": "big", "nodeKey": "big_docker_containers"})
    assert "The server's answer is too large" in str(again)
    assert peak_resident_kib(webhost.popen.pid) < limit
