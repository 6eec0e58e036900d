#!/usr/bin/python3
"""Writes readings one after another through server restarts, each with a value of its own (a sequence
number), and logs every reading the server acknowledged.

Usage: crash_writer.py KIND TARGET SOURCE ACK_LOG STOP_FILE
  single    TARGET is the management port's base URL: POST /v1/data, one reading of SOURCE/v a request
  bulk      the same route, BULK (500) readings of SOURCE/v a request, each at its own millisecond
  listener  TARGET is the data listener's base URL: POST /v1/data/for/SOURCE?v=<n>
  decoder   the data listener's POST /v1/javascript/SOURCE, the body "<n>": the decoder of that name
            names the device SOURCE too
  mqtt      TARGET is the broker's port: PUBLISH at QoS 1 of {"deviceID": SOURCE, "v": n} on one
            connection, a publication acknowledged by its PUBACK
A reading counts as acknowledged once a 2xx answer (or its PUBACK) arrived. Each is one line
"<source> <attribute> <value> <acknowledged at, ms since the epoch>" in ACK_LOG. The writer stops once
STOP_FILE exists. Refused connections, error answers and cut connections (the server is down, was just
killed, or refused) are no acknowledgement: the readings are left out and the next are tried a moment
later.
"""
import http.client
import json
import os
import socket
import struct
import sys
import time
import urllib.parse

kind, target, source, ack_log, stop_file = sys.argv[1:6]
BULK = 500


def now_ms():
    return int(time.time() * 1000)


class HTTPWriter:
    def __init__(self, base):
        self.url = urllib.parse.urlparse(base)
        self.conn = None

    def post(self, path, body, content_type):
        """True when the answer was 2xx; raises on a lost connection."""
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.url.hostname, self.url.port, timeout=15)
        self.conn.request("POST", path, body, {"Content-Type": content_type})
        resp = self.conn.getresponse()
        resp.read()
        if resp.getheader("Connection", "").lower() == "close":
            self.close()
        return 200 <= resp.status < 300

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None


def mqtt_packet(header, body):
    out = bytes([header])
    n = len(body)
    while True:
        d = n % 128
        n //= 128
        out += bytes([d | (0x80 if n else 0)])
        if not n:
            return out + body


def mqtt_str(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


class MQTTWriter:
    def __init__(self, port):
        self.port = int(port)
        self.sock = None
        self.pid = 0

    def read(self):
        def exact(n):
            data = b""
            while len(data) < n:
                chunk = self.sock.recv(n - len(data))
                if not chunk:
                    raise ConnectionError("closed")
                data += chunk
            return data

        h = exact(1)[0]
        n, mult = 0, 1
        while True:
            b = exact(1)[0]
            n += (b & 0x7F) * mult
            mult *= 128
            if not b & 0x80:
                break
        return h, exact(n)

    def publish(self, payload):
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=15)
            # A session kept across connections, as a device that must not lose a reading keeps it.
            self.sock.sendall(mqtt_packet(0x10, mqtt_str("MQTT") + bytes([4, 0]) + struct.pack("!H", 60) +
                                          mqtt_str("crash-" + source)))
            h, body = self.read()
            if h >> 4 != 2 or body[1] != 0:
                raise ConnectionError("connect refused")
        self.pid = self.pid % 65535 + 1
        self.sock.sendall(mqtt_packet(0x32, mqtt_str("crash/" + source) + struct.pack("!H", self.pid) + payload))
        while True:
            h, body = self.read()
            if h >> 4 == 4 and struct.unpack("!H", body[:2])[0] == self.pid:
                return True

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


def write(seq):
    """The readings of one request as (value, ...) when acknowledged, else ()."""
    if kind == "single":
        body = json.dumps({"dataFormat": "datapoint", "data": [{"metric": f"{source}/v", "value": seq}]})
        return (seq,) if writer.post("/v1/data", body, "application/json") else ()
    if kind == "bulk":
        at = now_ms()
        values = [seq * BULK + i for i in range(BULK)]
        points = [{"metric": f"{source}/v", "timestamp": at + i, "value": v} for i, v in enumerate(values)]
        body = json.dumps({"dataFormat": "datapoint", "data": points})
        return tuple(values) if writer.post("/v1/data", body, "application/json") else ()
    if kind == "listener":
        return (seq,) if writer.post(f"/v1/data/for/{source}?v={seq}", "", "application/json") else ()
    if kind == "decoder":
        return (seq,) if writer.post(f"/v1/javascript/{source}", str(seq), "text/plain") else ()
    if kind == "mqtt":
        return (seq,) if writer.publish(json.dumps({"deviceID": source, "v": seq}).encode()) else ()
    raise SystemExit(f"unknown kind {kind}")


writer = MQTTWriter(target) if kind == "mqtt" else HTTPWriter(target)
seq = 0
with open(ack_log, "a", buffering=1) as log:
    while not os.path.exists(stop_file):
        seq += 1
        try:
            acked = write(seq)
            at = now_ms()
            for v in acked:
                log.write(f"{source} v {v} {at}\n")
            if not acked:
                time.sleep(0.05)
        except (OSError, http.client.HTTPException, ConnectionError, IndexError):
            writer.close()
            time.sleep(0.05)
        time.sleep(0.005)
