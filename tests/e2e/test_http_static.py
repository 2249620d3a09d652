"""Routes and static files of tarvex-webhost. Each test runs a copy of the
executable in a folder of its own, so that the front-end root (the folder
`gui` beside it) holds what the test put there."""
import http.client
import os
import shutil
import socket
import time
from email.utils import formatdate

import pytest
import requests

PAGE = b"<!doctype html><title>t</title>" + b"x" * 1000


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    source = os.path.join(os.environ.get("TARVEX_BIN_DIR", "/work/main/build/bin"), "tarvex-webhost")
    if not os.access(source, os.X_OK):
        pytest.skip("tarvex-webhost has not been built")
    base = tmp_path_factory.mktemp("install")
    (base / "bin").mkdir()
    shutil.copy2(source, base / "bin" / "tarvex-webhost")
    gui = base / "bin" / "gui"
    (gui / "assets").mkdir(parents=True)
    (gui / "index.html").write_bytes(PAGE)
    (gui / "assets" / "app.js").write_text("console.log(1)")
    (gui / "assets" / "style.CSS").write_text("p{}")
    (base / "secret.txt").write_text("outside the root")
    (base / "bin" / "beside.txt").write_text("beside the program")
    os.symlink(base / "secret.txt", gui / "link-out.txt")
    os.symlink(gui / "index.html", gui / "link-in.html")
    os.symlink(base, gui / "dir-out")
    # Opening a FIFO for reading waits for a writer: the server must not.
    os.mkfifo(gui / "pipe")
    return base / "bin" / "tarvex-webhost"


@pytest.fixture
def host(launch, free_port, program):
    port = free_port()
    return launch(str(program), ["--host", "127.0.0.1", "--port", port], port=port)


def raw_get(port, target, method="GET"):
    """The target goes on the request line exactly as given."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.putrequest(method, target, skip_accept_encoding=True)
    conn.endheaders()
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, body


def test_root_redirects_to_index(host):
    r = requests.get(host.base_url + "/", allow_redirects=False, timeout=10)
    assert r.status_code == 303
    assert r.headers["Location"] == "/index.html"
    conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
    conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
    conn.request("GET", "/")
    assert conn.getresponse().status == 302


def test_index_with_any_query(host):
    r = requests.get(host.base_url + "/index.html?v=3.9.23&r=2024.0315.142530", timeout=10)
    assert r.status_code == 200
    assert r.content == PAGE
    assert r.headers["Content-Type"].startswith("text/html")
    assert r.headers["Content-Length"] == str(len(PAGE))
    assert "Last-Modified" in r.headers
    head = requests.head(host.base_url + "/index.html", timeout=10)
    assert head.status_code == 200 and head.content == b""
    assert head.headers["Content-Length"] == str(len(PAGE))


@pytest.mark.parametrize("path,content_type", [
    ("/assets/app.js", "text/javascript"),
    ("/assets/style.CSS", "text/css"),
])
def test_content_type_by_extension(host, path, content_type):
    r = requests.get(host.base_url + path, timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"].startswith(content_type)


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/no/such/file", 404, b"Not found"),
    ("GET", "/assets", 404, b"Not found"),
    ("GET", "/assets/", 404, b"Not found"),
    ("GET", "/pipe", 404, b"Not found"),
    ("POST", "/index.html", 405, b"not found"),
    ("PUT", "/api/testApi", 405, b"not found"),
    ("DELETE", "/anything", 405, b"not found"),
    ("POST", "/api/a/b", 405, b"not found"),
    ("OPTIONS", "/api/anything", 200, b""),
])
def test_error_answers(host, method, path, status, body):
    r = requests.request(method, host.base_url + path, timeout=10)
    assert (r.status_code, r.content) == (status, body)
    assert "Access-Control-Allow-Origin" not in r.headers


@pytest.mark.parametrize("target", [
    "/../secret.txt",
    "/../bin/beside.txt",
    "/%2e%2e/secret.txt",
    "/%2E%2E%2Fsecret.txt",
    "/assets/..%2f..%2fsecret.txt",
    "/assets/../../../../../../etc/passwd",
    "/link-out.txt",
    "/dir-out/secret.txt",
])
def test_nothing_outside_the_root_is_served(host, target):
    status, body = raw_get(host.port, target)
    assert status in (403, 404)
    assert b"outside the root" not in body and b"beside the program" not in body and b"root:" not in body


def test_paths_that_stay_inside_the_root_are_served(host):
    assert raw_get(host.port, "/assets/../index.html") == (200, PAGE)
    assert raw_get(host.port, "/link-in.html") == (200, PAGE)
    assert raw_get(host.port, "/%69ndex.html") == (200, PAGE)


def test_conditional_requests(host):
    url = host.base_url + "/index.html"
    first = requests.get(url, timeout=10)
    for headers in ({"If-Modified-Since": first.headers["Last-Modified"]},
                    {"If-Modified-Since": formatdate(time.time() + 3600, usegmt=True)},
                    {"If-None-Match": first.headers["ETag"]}):
        r = requests.get(url, headers=headers, timeout=10)
        assert r.status_code == 304, headers
        assert r.content == b""
    older = requests.get(url, headers={"If-Modified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}, timeout=10)
    assert older.status_code == 200 and older.content == PAGE


@pytest.mark.parametrize("range_header,status,content_range,body", [
    ("bytes=0-9", 206, "bytes 0-9/%d" % len(PAGE), PAGE[:10]),
    ("bytes=10-", 206, "bytes 10-%d/%d" % (len(PAGE) - 1, len(PAGE)), PAGE[10:]),
    ("bytes=-5", 206, "bytes %d-%d/%d" % (len(PAGE) - 5, len(PAGE) - 1, len(PAGE)), PAGE[-5:]),
    ("bytes=5-100000", 206, "bytes 5-%d/%d" % (len(PAGE) - 1, len(PAGE)), PAGE[5:]),
    ("bytes=99999-", 416, "bytes */%d" % len(PAGE), b""),
    ("items=0-1", 200, None, PAGE),
])
def test_range_requests(host, range_header, status, content_range, body):
    r = requests.get(host.base_url + "/index.html", headers={"Range": range_header}, timeout=10)
    assert r.status_code == status
    assert r.headers.get("Content-Range") == content_range
    assert r.content == body


def test_keep_alive_serves_many_requests_on_one_connection(host):
    with requests.Session() as s:
        for _ in range(20):
            assert s.get(host.base_url + "/index.html", timeout=10).content == PAGE


def test_stops_cleanly_with_idle_and_busy_connections(host):
    idle = socket.create_connection(("127.0.0.1", host.port))
    half = socket.create_connection(("127.0.0.1", host.port))
    half.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n")
    try:
        assert host.stop() == 0
    finally:
        idle.close()
        half.close()
