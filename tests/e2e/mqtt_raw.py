#!/usr/bin/env python3
"""Raw MQTT exchanges for the broker's end-to-end test: python3 mqtt_raw.py PORT CASE. Prints what it saw."""
import socket
import struct
import sys
import time


def enc_str(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def packet(header, body):
    out = bytes([header])
    n = len(body)
    while True:
        d = n % 128
        n //= 128
        out += bytes([d | (0x80 if n else 0)])
        if not n:
            break
    return out + body


def connect(name, level, client_id, clean=True, keepalive=60):
    flags = 0x02 if clean else 0
    return packet(0x10, enc_str(name) + bytes([level, flags]) + struct.pack("!H", keepalive) + enc_str(client_id))


def read_packet(s):
    h = s.recv(1)
    if not h:
        return None
    n, mult = 0, 1
    while True:
        b = s.recv(1)[0]
        n += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    body = b""
    while len(body) < n:
        chunk = s.recv(n - len(body))
        if not chunk:
            return None
        body += chunk
    return h[0], body


def dial(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(15)
    s.connect(("127.0.0.1", port))
    return s


def publish(topic, payload, qos=0, pid=0, header=None):
    body = enc_str(topic) if isinstance(topic, str) else struct.pack("!H", len(topic)) + topic
    if qos:
        body += struct.pack("!H", pid)
    return packet(header if header is not None else 0x30 | (qos << 1), body + payload)


def closed_within(s, seconds):
    """Reads until the broker closes the connection; False when it stays open that long."""
    s.settimeout(seconds)
    try:
        while True:
            if not s.recv(4096):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def violations(port):
    """Packets MQTT 3.1.1 calls a protocol violation, each on a fresh connection: closed or still open."""
    cases = [
        ("second CONNECT", connect("MQTT", 4, "again")),
        ("QoS 1 PUBLISH with packet id 0", publish("bad/t", b"p", qos=1, pid=0)),
        ("SUBSCRIBE with flags 0", packet(0x80, struct.pack("!H", 1) + enc_str("bad/#") + bytes([0]))),
        ("topic with U+0000", publish(b"bad/\x00t", b"p")),
        ("topic of ill-formed UTF-8", publish(b"bad/\xc3", b"p")),
        ("empty topic", publish(b"", b"p")),
    ]
    for name, data in cases:
        s = dial(port)
        s.sendall(connect("MQTT", 4, "bad"))
        s.recv(4)
        s.sendall(data)
        print(("closed " if closed_within(s, 5) else "open ") + name)
    # A CONNECT with the reserved flag set: no CONNACK, closed.
    s = dial(port)
    s.sendall(packet(0x10, enc_str("MQTT") + bytes([4, 0x03]) + struct.pack("!H", 60) + enc_str("odd")))
    s.settimeout(5)
    try:
        got = s.recv(4)
    except OSError:
        got = b""
    print("reserved flag: " + (got.hex(" ") if got else "closed without CONNACK"))


def stall(port, subscribers, messages):
    """Subscribers that never read, a publisher flooding their topic, then another client's QoS 1
    publication: whether its PUBACK comes. A worker held by a stuck subscriber would never send it, so
    the wait is generous: the publication may queue behind the part of the flood already taken in,
    which a loaded machine's sanitizer build takes seconds to work through."""
    stuck = []
    for i in range(subscribers):
        s = dial(port, rcvbuf=4096)
        s.sendall(connect("MQTT", 4, "stuck%d" % i))
        s.recv(4)
        s.sendall(packet(0x82, struct.pack("!H", 1) + enc_str("flood/#") + bytes([1])))
        read_packet(s)
        stuck.append(s)
    flood = dial(port)
    flood.sendall(connect("MQTT", 4, "flood"))
    flood.recv(4)
    one = publish("flood/x", b"x" * 2000)
    for _ in range(messages // 100):
        flood.sendall(one * 100)
    other = dial(port)
    other.sendall(connect("MQTT", 4, "other"))
    other.recv(4)
    start = time.time()
    other.sendall(publish("other/t", b"mine", qos=1, pid=5))
    other.settimeout(30)
    try:
        h, body = read_packet(other)
        print("puback" if h == 0x40 else "packet %x" % h)
        print("# puback after %.1f s" % (time.time() - start), file=sys.stderr)
    except OSError:
        print("no puback within %.1f s" % (time.time() - start))


def main():
    port, case = int(sys.argv[1]), sys.argv[2]
    if case == "connack":
        s = dial(port)
        s.sendall(connect("MQTT", 4, "raw1"))
        print(s.recv(4).hex(" "))
    elif case == "level3":
        s = dial(port)
        s.sendall(connect("MQTT", 3, "raw2"))
        print(s.recv(4).hex(" "))
    elif case == "persist-subscribe":
        s = dial(port)
        s.sendall(connect("MQTT", 4, "pers1", clean=False))
        print(s.recv(4).hex(" "))
        s.sendall(packet(0x82, struct.pack("!H", 1) + enc_str("pers/t") + bytes([1])))
        h, body = read_packet(s)
        print("suback", body.hex(" "))
        s.sendall(packet(0xE0, b""))
        s.close()
    elif case == "persist-return":
        s = dial(port)
        s.sendall(connect("MQTT", 4, "pers1", clean=False))
        print(s.recv(4).hex(" "))
        sys.stdout.flush()
        # Wait for one publication (sent by the test after this line), acknowledge it.
        p = read_packet(s)
        if p is None:
            print("closed")
            return
        h, body = p
        tlen = struct.unpack("!H", body[:2])[0]
        topic = body[2:2 + tlen].decode()
        qos = (h >> 1) & 3
        pid = struct.unpack("!H", body[2 + tlen:4 + tlen])[0] if qos else 0
        payload = body[4 + tlen:] if qos else body[2 + tlen:]
        print("publish", topic, "qos", qos, "id", pid, payload.decode())
        if qos == 1:
            s.sendall(packet(0x40, struct.pack("!H", pid)))
        s.sendall(packet(0xE0, b""))
    elif case == "violations":
        violations(port)
    elif case == "stall":
        stall(port, int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit("unknown case " + case)


if __name__ == "__main__":
    main()
