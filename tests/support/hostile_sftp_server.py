#!/usr/bin/python3
"""A misbehaving SFTP server (protocol version 3) for tests: sshd runs it as
the sftp subsystem (test_sshd config ... --sftp-subsystem). The first argument
picks the fault:

  zero-length  answers INIT properly, then every request with a reply that
               declares a length of 0.
  close-fails  serves one small file (reads, writes, stats as a real server
               would) but answers every CLOSE with FAILURE, as a server does
               that reports a deferred write error (a quota, a network file
               system) only at close.
"""

import struct
import sys

INIT, VERSION = 1, 2
OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT, SETSTAT, FSETSTAT, OPENDIR, READDIR = 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
REALPATH, STAT = 16, 17
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
OK, EOF, NO_SUCH_FILE, FAILURE, OP_UNSUPPORTED = 0, 1, 2, 4, 8
SIZE, PERMISSIONS, ACMODTIME = 0x1, 0x4, 0x8

CONTENT = b"served by the hostile test server\n"

inp = sys.stdin.buffer
out = sys.stdout.buffer


def read_exact(n):
    data = b""
    while len(data) < n:
        more = inp.read(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data


def string(data):
    return struct.pack(">I", len(data)) + data


def send(kind, body):
    out.write(struct.pack(">IB", len(body) + 1, kind) + body)
    out.flush()


def status(request, code, text):
    send(STATUS, struct.pack(">II", request, code) + string(text.encode()) + string(b""))


def attributes(mode, size):
    return struct.pack(">IQIII", SIZE | PERMISSIONS | ACMODTIME, size, mode, 1700000000, 1700000000)


def serve(mode):
    while True:
        length = struct.unpack(">I", read_exact(4))[0]
        packet = read_exact(length)
        kind = packet[0]
        if kind == INIT:
            send(VERSION, struct.pack(">I", 3))
            continue
        request = struct.unpack(">I", packet[1:5])[0]
        if mode == "zero-length":
            out.write(b"\0\0\0\0")
            out.flush()
            continue
        rest = packet[5:]
        if kind in (OPEN, OPENDIR):
            send(HANDLE, struct.pack(">I", request) + string(b"h"))
        elif kind == CLOSE:
            status(request, FAILURE, "Disk quota exceeded")
        elif kind == READ:
            n = struct.unpack(">I", rest[:4])[0]
            offset, size = struct.unpack(">QI", rest[4 + n:4 + n + 12])
            if offset < len(CONTENT):
                send(DATA, struct.pack(">I", request) + string(CONTENT[offset:offset + size]))
            else:
                status(request, EOF, "End of file")
        elif kind in (WRITE, SETSTAT, FSETSTAT):
            status(request, OK, "Success")
        elif kind == FSTAT:
            send(ATTRS, struct.pack(">I", request) + attributes(0o100644, len(CONTENT)))
        elif kind in (STAT, LSTAT):
            n = struct.unpack(">I", rest[:4])[0]
            path = rest[4:4 + n]
            if path == b"/" or path.endswith(b"/folder"):
                send(ATTRS, struct.pack(">I", request) + attributes(0o40755, 4096))
            else:
                status(request, NO_SUCH_FILE, "No such file")
        elif kind == READDIR:
            status(request, EOF, "End of file")
        elif kind == REALPATH:
            send(NAME, struct.pack(">II", request, 1) + string(b"/") + string(b"/") + attributes(0o40755, 4096))
        else:
            status(request, OP_UNSUPPORTED, "Operation unsupported")


serve(sys.argv[1])
