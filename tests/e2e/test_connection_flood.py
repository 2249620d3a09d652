"""Many slow connections from one address against the built servers: the
web host and the account service share the HTTP server, and neither lets
one address take every connection."""
import resource
import socket

import pytest

SLOW_HEADER = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def start(program, launch, free_port, tmp_path, cap):
    port = free_port()
    if program == "tarvex-webhost":
        env = {"TARVEX_CONNECTIONS_PER_ADDRESS": str(cap)} if cap else None
        return launch(program, ["--host", "127.0.0.1", "--port", port], port=port, env=env)
    data = tmp_path / "cloud-data"
    data.mkdir(exist_ok=True)
    args = ["--listen", "127.0.0.1:%d" % port, "--data", data]
    if cap:
        args += ["--connections-per-address", cap]
    return launch(program, args, port=port)


def connect_from(source, port, data):
    """A connection to the server from the loopback address `source` (all of
    127/8 is the loopback on Linux)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(data)
    return sock


def answer(sock):
    """The first bytes the server sends within 5 s; b"" once it closes."""
    sock.settimeout(5)
    try:
        return sock.recv(64)
    except (socket.timeout, ConnectionResetError):
        return b""
    finally:
        sock.close()


@pytest.fixture(autouse=True)
def enough_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("program", ["tarvex-webhost", "tarvex-cloud"])
def test_slow_sockets_from_one_address_leave_another_answered(program, launch, free_port, tmp_path):
    running = start(program, launch, free_port, tmp_path, None)
    slow = [connect_from("127.0.0.1", running.port, SLOW_HEADER) for _ in range(1030)]
    try:
        assert answer(connect_from("127.0.0.2", running.port, REQUEST)).startswith(b"HTTP/1.1 ")
    finally:
        for sock in slow:
            sock.close()


@pytest.mark.parametrize("program", ["tarvex-webhost", "tarvex-cloud"])
def test_the_cap_per_address_is_a_setting(program, launch, free_port, tmp_path):
    running = start(program, launch, free_port, tmp_path, 8)
    slow = [connect_from("127.0.0.1", running.port, SLOW_HEADER) for _ in range(8)]
    try:
        assert answer(connect_from("127.0.0.1", running.port, REQUEST)) == b""
        assert answer(connect_from("127.0.0.2", running.port, REQUEST)).startswith(b"HTTP/1.1 ")
    finally:
        for sock in slow:
            sock.close()
