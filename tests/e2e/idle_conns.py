"""Idle connections for the end-to-end tests: opened from another loopback address (another client to
the server), then watched for the server closing them."""
import selectors
import socket
import time


class Ends:
    """When the server ended each of the sockets it is given (time.monotonic()), noted whenever `poll`
    runs: between connections while they are opened, so that the time is that of the end and not of the
    moment the last connection was made, which takes seconds on a loaded machine."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.at = {}
        # The number of the poll that saw each end: ends seen by one poll came at about the same time, and
        # an end seen by an earlier poll came before one seen later, however late the polls ran.
        self.seen_by = {}
        self.polls = 0

    def add(self, s):
        self.sel.register(s, selectors.EVENT_READ)

    def poll(self, wait):
        self.polls += 1
        for key, _ in self.sel.select(wait):
            try:
                data = key.fileobj.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                self.sel.unregister(key.fileobj)
                self.at[key.fileobj] = time.monotonic()
                self.seen_by[key.fileobj] = self.polls

    def waiting(self):
        return len(self.sel.get_map())


def open_idle(port, n, source="127.0.0.2", one_byte_every_other=False, opened=None, ends=None):
    """Up to n connections to 127.0.0.1:port from `source` that send nothing (or, every other one, one
    byte of a request); those that cannot connect within 5 s are left out. `opened`, a dict, gets each
    socket's time of connection (time.monotonic()); `ends`, an Ends, watches each from then on."""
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
        if opened is not None:
            opened[s] = time.monotonic()
        if one_byte_every_other and i % 2:
            s.send(b"G")
        s.setblocking(False)
        socks.append(s)
        if ends is not None:
            ends.add(s)
            ends.poll(0)
    return socks


def closed_count(socks, wait):
    """How many of `socks` the server ends (end of stream or reset) within `wait` seconds."""
    ends = Ends()
    for s in socks:
        ends.add(s)
    end = time.monotonic() + wait
    while ends.waiting():
        left = end - time.monotonic()
        if left <= 0:
            break
        ends.poll(left)
    return len(ends.at)


def refused_count(socks, opened, within, ends):
    """How many of `socks` the server ends within `within` seconds of their own connection (`opened` and
    `ends`, from open_idle): those it refuses when it accepts them. Each is timed from its own connection
    to its own end: `within` only has to be shorter than the server's limit for a connection it holds,
    and longer than its accept may lag under load."""
    end = max(opened[s] for s in socks) + within if socks else time.monotonic()
    while ends.waiting():
        left = end - time.monotonic()
        if left <= 0:
            break
        ends.poll(left)
    return sum(1 for s in socks if s in ends.at and ends.at[s] - opened[s] <= within)


def refused_before_kept(socks, ends, limit):
    """How many of `socks` (opened one after another by open_idle, watched by `ends`) the server ended
    before it ended the first of them: a server that holds the connections it can keep and refuses the rest
    when it accepts them accepts the first one first and holds it for its whole time limit, so every
    refusal comes before that end. Judged by the order of the ends, not by their times, which a loaded
    machine stretches both ways; waits at most `limit` seconds for the first one's end."""
    if not socks:
        return 0
    first = socks[0]
    end = time.monotonic() + limit
    while first not in ends.at and ends.waiting():
        left = end - time.monotonic()
        if left <= 0:
            break
        ends.poll(left)
    before = ends.seen_by.get(first, ends.polls + 1)
    return sum(1 for s in socks if s is not first and ends.seen_by.get(s, before) < before)


def held_count(socks, at_most, limit):
    """How many of `socks` the server still holds once it holds at most `at_most` of them, or after
    `limit` seconds: a wait on the server closing the ones past its bound, however long it takes to
    accept them under load."""
    ends = Ends()
    for s in socks:
        ends.add(s)
    end = time.monotonic() + limit
    while ends.waiting() > at_most:
        left = end - time.monotonic()
        if left <= 0:
            break
        ends.poll(left)
    return ends.waiting()
