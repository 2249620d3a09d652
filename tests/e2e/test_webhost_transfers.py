"""Transfer tasks on tarvex-webhost with our own account service: a team's
upload reads and its download writes only the team's work folder
(~/.tarvex/work/<team id>/), never the web host's own data folder, whatever
the task's local path says. The attacker is an account with a personal team
of its own and a real sshd it controls."""
import json
import os
import pwd
import shutil
import tempfile

import pytest
import requests

from test_cloud_service import account_service, sign_up  # noqa: F401  (the fixture is used by name)


@pytest.fixture
def drop(ssh_account):
    """A folder on the attacker's server (the test login's own)."""
    path = tempfile.mkdtemp(prefix="tx-drop-", dir="/tmp")
    entry = pwd.getpwnam(ssh_account.user)
    os.chown(path, entry.pw_uid, entry.pw_gid)
    yield path
    shutil.rmtree(path, ignore_errors=True)


class Attacker:
    def __init__(self, service, webhost, sshd, home, drop):
        self.token = sign_up(service, "mallory@example.org", "mallory's password")
        self.service = service
        self.webhost = webhost
        self.home = home
        self.drop = drop
        self.auth = {"Authorization": "Bearer " + self.token}
        self.cookies = {"client_id": "attacker", "client_token": self.token}
        self.sshd = sshd
        servers = self.set_login(password=sshd.password)
        # The web host's own secrets and another team's data file.
        data = home / ".tarvex"
        (data / "teams").mkdir(parents=True)
        (data / "credentials.json").write_text('{"credentialListing": [{"password": "team B secret"}]}')
        self.team_b_file = data / "teams" / "team-b.json"
        self.team_b_file.write_text('{"tname": "B"}')
        session = self.call("reloadUserSession")
        self.tid = session["team0"]
        # The web host serves the attacker's own team, as a deployment that
        # holds its team data file does.
        (data / "teams" / ("%s.json" % self.tid)).write_text(json.dumps({"tname": "mallory", "servers": servers}))
        self.work = data / "work" / self.tid

    def set_login(self, **login):
        servers = [dict({"key": "evil", "address": "127.0.0.1", "port": self.sshd.port,
                         "username": self.sshd.user}, **login)]
        self.post("/txapi/user/servers", {"servers": servers})
        return servers

    def post(self, path, body):
        reply = requests.post(self.service + path, json=body, headers=self.auth, timeout=30)
        assert reply.status_code == 200, reply.text
        return reply.json()

    def call(self, name, params=None):
        reply = requests.post(self.webhost.base_url + "/api/" + name, json=params or {}, cookies=self.cookies,
                              timeout=60)
        return reply.json()

    def run(self, task):
        task = dict(task, key="t", name="t")
        self.post("/txapi/user/tasks", {"tasks": [task]})
        self.call("reloadUserSession")
        return self.call("callTask", {"taskKey": "t", "serverKey": "evil", "runMode": "command"})


@pytest.fixture
def attacker(launch, free_port, account_service, sshd, home, drop):  # noqa: F811
    port = free_port()
    webhost = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                     env={"TARVEX_HOST": account_service, "TARVEX_TRANSFER_ROOTS": ""})
    return Attacker(account_service, webhost, sshd, home, drop)


def dropped(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, names in os.walk(folder) for name in names)


@pytest.mark.parametrize("source", [
    "~/.tarvex",
    "~/.tarvex/credentials.json",
    "{home}/.tarvex",
    "{home}/.tarvex/credentials.json",
    "../../credentials.json",
    "../../../.tarvex",
    "/proc/self/environ",
    "link",
    "link/credentials.json",
])
def test_upload_of_the_web_hosts_own_files_is_refused(attacker, source):
    attacker.work.mkdir(parents=True, exist_ok=True)
    os.symlink(attacker.home / ".tarvex", attacker.work / "link")
    result = attacker.run({"interaction": "upload", "source": source.format(home=attacker.home),
                           "destination": attacker.drop + "/loot"})
    assert "errinfo" in result, result
    assert dropped(attacker.drop) == []


@pytest.mark.parametrize("destination", [
    "~/.tarvex/teams",
    "{home}/.tarvex/teams",
    "../../teams",
    "link/teams",
])
def test_download_over_another_teams_data_file_is_refused(attacker, destination):
    planted = os.path.join(attacker.drop, "team-b.json")
    with open(planted, "w") as f:
        f.write('{"tname": "B", "schedules": "the attacker\'s"}')
    attacker.work.mkdir(parents=True, exist_ok=True)
    os.symlink(attacker.home / ".tarvex", attacker.work / "link")
    result = attacker.run({"interaction": "download", "source": planted,
                           "destination": destination.format(home=attacker.home)})
    assert "errinfo" in result, result
    assert attacker.team_b_file.read_text() == '{"tname": "B"}'


def test_transfers_within_the_work_folder_go_through(attacker):
    assert not attacker.work.exists(), "made on first use"
    result = attacker.run({"interaction": "download", "source": attacker.drop, "destination": "inbox"})
    assert "errinfo" not in result, result
    assert oct(attacker.work.stat().st_mode & 0o777) == "0o700"
    (attacker.work / "outbox").mkdir()
    (attacker.work / "outbox" / "report.txt").write_text("figures")
    result = attacker.run({"interaction": "upload", "source": "outbox", "destination": attacker.drop})
    assert "Uploaded 1 file(s)" in result, result
    assert dropped(attacker.drop) == ["outbox/report.txt"]
    result = attacker.run({"interaction": "download", "source": attacker.drop + "/outbox/report.txt",
                           "destination": str(attacker.work / "back.txt")})
    assert "Downloaded 1 file(s)" in result, result
    assert (attacker.work / "back.txt").read_text() == "figures"


def test_key_files_come_from_the_teams_key_folder_only(attacker, ssh_account):
    """The web host's own key files (here the login's key, which this machine
    holds) are not the team's; a missing file in the key folder is "not found"."""
    key = ssh_account.keys["ed25519"]
    command = {"cmds": ["echo in"]}
    for prikey, expected in [(str(key), "outside the team's work folder"), ("~/.ssh/id_ed25519", "home folder"),
                             ("../../../id", "'..'"), ("id_missing", "Private key file not found: id_missing")]:
        attacker.set_login(prikey=prikey)
        result = attacker.run(command)
        assert isinstance(result, dict) and expected in result.get("errinfo", ""), (prikey, result)
    assert "Accepted publickey" not in attacker.sshd.log_text()

    keys = attacker.work / "keys"
    keys.mkdir(parents=True, exist_ok=True)
    shutil.copy(key, keys / "id")
    attacker.set_login(prikey="id")
    result = attacker.run(command)
    assert "errinfo" not in result, result
    assert "Accepted publickey" in attacker.sshd.log_text()
