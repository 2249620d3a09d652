"""pytest fixtures for real sshd servers on 127.0.0.1 (tests/support/sshd_harness.py).

Enabled from conftest.py with    pytest_plugins = ["sshd_fixtures"]

`ssh_account`   the test login: user, password, passphrase, keys (kind -> path),
                protected_keys; the same for the whole session
`sshd`          one fresh sshd for the test (an SshdServer); afterwards it is
                stopped together with every connection it accepted
`sshd_factory`  call it for each further server: several servers in one test
`silent_port`   (host, port) on 127.0.0.1 that accepts TCP and never speaks

When a test fails, the logs of its sshd servers are added to the report.
"""

import os
import sys
from pathlib import Path

import pytest

_SUPPORT_DIR = str(Path(os.environ.get("TARVEX_TEST_SUPPORT_DIR") or Path(__file__).resolve().parent.parent / "support"))
if _SUPPORT_DIR not in sys.path:
    sys.path.insert(0, _SUPPORT_DIR)

from sshd_harness import SilentPort, SshdServer, TestAccount  # noqa: E402

_SERVERS = pytest.StashKey[list]()


def _servers_of(request):
    return request.node.stash.setdefault(_SERVERS, [])


@pytest.fixture(scope="session")
def ssh_account():
    return TestAccount.get()


@pytest.fixture
def sshd_factory(request):
    servers = _servers_of(request)
    made = []

    def make():
        server = SshdServer()
        made.append(server)
        servers.append(server)
        return server

    yield make
    for server in reversed(made):
        server.close()


@pytest.fixture
def sshd(sshd_factory):
    return sshd_factory()


@pytest.fixture
def silent_port():
    with SilentPort() as silent:
        yield silent.host, silent.port


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # At "call" the servers still run and their logs are complete; the log
    # usually says outright why a login or command failed.
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for server in item.stash.get(_SERVERS, []):
            report.sections.append((f"sshd log {server.host}:{server.port}", server.log_text()[-20000:]))
