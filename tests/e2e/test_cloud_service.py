"""tarvex-webhost with our own account service, tarvex-cloud, as its cloud:
the session the service keeps is the one the product adopts."""
import hashlib
import hmac
import json
import urllib.parse

import pytest
import requests

ORIGIN = "http://127.0.0.1:19790"
KEY = "E2e0key0" + "x" * 52


@pytest.fixture
def account_service(launch, free_port, tmp_path):
    data = tmp_path / "cloud-data"
    data.mkdir()
    (data / "tbhs.json").write_text(json.dumps({ORIGIN: KEY}))
    port = free_port()
    running = launch("tarvex-cloud", ["--listen", "127.0.0.1:%d" % port, "--data", data, "--allow-signup"],
                     port=port)
    return running.base_url


def sign_up(base, email, password):
    """The browser's sign-in through the service's e-mail page; returns the token."""
    record = {"cid": "e2e", "ua": "pytest", "tbh": ORIGIN, "nonce": "abcdefgh"}
    text = json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    record["sig"] = hmac.new(KEY.encode(), text.encode(), hashlib.sha256).hexdigest()
    state = requests.post(base + "/txapi/signin/getready", json=record, timeout=30).json()["state"]
    page = requests.post(base + "/email-oauth", data={"state": state, "email": email, "password": password,
                                                      "mode": "signup"}, allow_redirects=False, timeout=30)
    assert page.status_code == 303
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(page.headers["Location"]).query))
    finish = requests.post(base + "/txapi/signin/finish", json=query, timeout=30).json()
    return finish["data"]["token"]


def test_webhost_adopts_the_session_that_tarvex_cloud_keeps(launch, free_port, account_service):
    token = sign_up(account_service, "ada@example.org", "ada's password")
    auth = {"Authorization": "Bearer " + token}
    servers = [{"key": "web", "address": "127.0.0.1", "port": 22}]
    assert requests.post(account_service + "/txapi/user/servers", json={"servers": servers}, headers=auth,
                         timeout=30).json() == {"servers": servers}

    port = free_port()
    webhost = launch("tarvex-webhost", ["--host", "127.0.0.1", "--port", port], port=port,
                     env={"TARVEX_HOST": account_service})
    cookies = {"client_id": "c-1", "client_token": token}
    session = requests.post(webhost.base_url + "/api/reloadUserSession", cookies=cookies, timeout=30).json()
    assert session["servers"] == servers
    assert session["teams"][session["team0"]]["tname"] == "ada"
    assert session["clientId"] == "c-1"
    assert requests.post(webhost.base_url + "/api/hasPermission", json={"perm": "writable"}, cookies=cookies,
                         timeout=30).json() is True

    # Signed out at the service, the token loads nothing any more.
    requests.post(account_service + "/txapi/signout", json={}, headers=auth, timeout=30)
    again = requests.post(webhost.base_url + "/api/reloadUserSession", cookies={"client_id": "c-2",
                                                                               "client_token": token}, timeout=30)
    assert "team0" not in again.text
