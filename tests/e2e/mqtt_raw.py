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


def dial(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=15)
    return s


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
    else:
        sys.exit("unknown case " + case)


if __name__ == "__main__":
    main()
