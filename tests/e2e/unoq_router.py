"""A stand-in for the UNO Q board's router: a MessagePack-RPC peer on a Unix socket.

usage: unoq_router.py SOCKET LOG

Answers every "$/register" with [1, id, nil, true] and writes "<id> <method name>" to LOG. After the fourth
registration it sends a top-level map (which the client must skip), two metrics notifications and a
log warning, then keeps the connection open until the client closes it.
"""
import socket
import sys

import msgpack


def main():
    path, log_path = sys.argv[1], sys.argv[2]
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(4)
    while True:
        conn, _ = srv.accept()
        serve(conn, log_path)


def serve(conn, log_path):
    unpacker = msgpack.Unpacker(raw=False)
    registered = 0
    while True:
        data = conn.recv(4096)
        if not data:
            conn.close()
            return
        unpacker.feed(data)
        for msg in unpacker:
            if not (isinstance(msg, list) and len(msg) == 4 and msg[0] == 0):
                continue
            _, msgid, method, params = msg
            if method != "$/register":
                conn.sendall(msgpack.packb([1, msgid, [2, "unknown"], None]))
                continue
            conn.sendall(msgpack.packb([1, msgid, None, True]))
            with open(log_path, "a") as log:
                log.write("%d %s\n" % (msgid, params[0] if params else ""))
            registered += 1
            if registered == 4:
                conn.sendall(msgpack.packb({"skipped": 1}))
                conn.sendall(msgpack.packb([2, "tr/v1/metrics", [{"temp": 21.5, "device_id": "node7"}]]))
                conn.sendall(msgpack.packb([2, "tr/v1/metrics", [21.5, 40]]))
                conn.sendall(msgpack.packb([2, "tr/v1/log/warning", [{"msg": "low battery", "tag": "bat"}]]))


if __name__ == "__main__":
    main()
