#!/usr/bin/python3
"""A small SFTP version 3 server that lists names meant to escape the folder
a client downloads into. Run by a test sshd as its sftp subsystem (stdin and
stdout are the channel); it serves one made-up tree and never writes.

    hostile_sftp_names.py ABSOLUTE_TARGET

The folder /hostile holds one plain file "good.txt", a plain folder "sub"
(with "fine.txt" and an escaping name of its own), and entries named
"..", "../escape", "../../escape", "a/b", ABSOLUTE_TARGET, "" and "nul\\0name";
"../../escape_dir" is a folder holding "planted". Every path that is not a
folder reads as a small file.
"""

import struct
import sys

FXP_INIT, FXP_VERSION = 1, 2
FXP_OPEN, FXP_CLOSE, FXP_READ = 3, 4, 5
FXP_LSTAT, FXP_FSTAT = 7, 8
FXP_OPENDIR, FXP_READDIR = 11, 12
FXP_REALPATH, FXP_STAT = 16, 17
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME, FXP_ATTRS = 101, 102, 103, 104, 105
FX_OK, FX_EOF, FX_NO_SUCH_FILE, FX_OP_UNSUPPORTED = 0, 1, 2, 8
ATTR_SIZE, ATTR_PERMISSIONS, ATTR_ACMODTIME = 0x1, 0x4, 0x8

CONTENT = b"hostile\n"
ROOT = "/hostile"


def folders(target):
    return {
        ROOT: [("good.txt", False), ("sub", True), ("..", True), ("../escape", False),
               ("../../escape", False), ("a/b", False), (target, False), ("", False),
               ("../../escape_dir", True)],
        # Listed by the client's own reply parser, which keeps a NUL.
        ROOT + "/sub": [("fine.txt", False), ("nul\0name", False), ("../../../escape_sub", False)],
        ROOT + "/../../escape_dir": [("planted", False)],
    }


def u32(n):
    return struct.pack(">I", n)


def string(data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    return u32(len(data)) + data


def attrs(is_folder):
    mode = 0o040755 if is_folder else 0o100644
    size = 0 if is_folder else len(CONTENT)
    return u32(ATTR_SIZE | ATTR_PERMISSIONS | ATTR_ACMODTIME) + struct.pack(">Q", size) + \
        u32(mode) + u32(1600000000) + u32(1600000000)


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u32(self):
        (n,) = struct.unpack_from(">I", self.data, self.pos)
        self.pos += 4
        return n

    def u64(self):
        (n,) = struct.unpack_from(">Q", self.data, self.pos)
        self.pos += 8
        return n

    def str(self):
        n = self.u32()
        text = self.data[self.pos:self.pos + n]
        self.pos += n
        return text.decode("utf-8", "surrogateescape")


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    tree = folders(sys.argv[1] if len(sys.argv) > 1 else "/nowhere")
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    handles = {}  # handle -> ("dir", path, listed) or ("file", path)
    next_handle = 0

    def send(kind, body):
        stdout.write(u32(len(body) + 1) + bytes([kind]) + body)
        stdout.flush()

    def status(rid, code):
        send(FXP_STATUS, u32(rid) + u32(code) + string("") + string(""))

    while True:
        head = read_exact(stdin, 4)
        if head is None:
            return
        packet = read_exact(stdin, struct.unpack(">I", head)[0])
        if packet is None:
            return
        kind, r = packet[0], Reader(packet[1:])
        if kind == FXP_INIT:
            send(FXP_VERSION, u32(3))
            continue
        rid = r.u32()
        if kind == FXP_REALPATH:
            path = r.str()
            path = ROOT if path in (".", "") else path
            send(FXP_NAME, u32(rid) + u32(1) + string(path) + string(path) + attrs(path in tree))
        elif kind in (FXP_STAT, FXP_LSTAT):
            send(FXP_ATTRS, u32(rid) + attrs(r.str() in tree))
        elif kind in (FXP_OPENDIR, FXP_OPEN):
            path = r.str()
            if kind == FXP_OPENDIR and path not in tree:
                status(rid, FX_NO_SUCH_FILE)
                continue
            handle = str(next_handle)
            next_handle += 1
            handles[handle] = ["dir", path, False] if kind == FXP_OPENDIR else ["file", path]
            send(FXP_HANDLE, u32(rid) + string(handle))
        elif kind == FXP_READDIR:
            entry = handles.get(r.str())
            if entry is None or entry[0] != "dir" or entry[2]:
                status(rid, FX_EOF)
                continue
            entry[2] = True
            names = tree[entry[1]]
            body = u32(rid) + u32(len(names))
            for name, is_folder in names:
                # libssh reads the owner out of an OpenSSH server's "ls -l" line.
                longname = "%s    1 owner    group    %8d Sep 13  2020 %s" % (
                    "drwxr-xr-x" if is_folder else "-rw-r--r--", 0 if is_folder else len(CONTENT), name)
                body += string(name) + string(longname) + attrs(is_folder)
            send(FXP_NAME, body)
        elif kind == FXP_FSTAT:
            r.str()
            send(FXP_ATTRS, u32(rid) + attrs(False))
        elif kind == FXP_READ:
            r.str()
            offset, length = r.u64(), r.u32()
            if offset >= len(CONTENT):
                status(rid, FX_EOF)
            else:
                send(FXP_DATA, u32(rid) + string(CONTENT[offset:offset + length]))
        elif kind == FXP_CLOSE:
            handles.pop(r.str(), None)
            status(rid, FX_OK)
        else:
            status(rid, FX_OP_UNSUPPORTED)


if __name__ == "__main__":
    main()
