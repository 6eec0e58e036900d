"""Idle connections for the end-to-end tests: opened from another loopback address (another client to
the server), then watched for the server closing them."""
import selectors
import socket
import time


def open_idle(port, n, source="127.0.0.2", one_byte_every_other=False):
    """Up to n connections to 127.0.0.1:port from `source` that send nothing (or, every other one, one
    byte of a request); those that cannot connect within 5 s are left out."""
    socks = []
    for i in range(n):
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        if one_byte_every_other and i % 2:
            s.send(b"G")
        s.setblocking(False)
        socks.append(s)
    return socks


def closed_count(socks, wait):
    """How many of `socks` the server ends (end of stream or reset) within `wait` seconds."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    gone = set()
    end = time.monotonic() + wait
    while len(gone) < len(socks):
        left = end - time.monotonic()
        if left <= 0:
            break
        for key, _ in sel.select(left):
            try:
                data = key.fileobj.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                gone.add(key.fileobj)
    return len(gone)
