#!/usr/bin/env python3
"""A loopback stand-in for the Telegram Bot API.

Listens on 127.0.0.1 (port 0 picks a free one), prints the port on the first line of standard output,
and appends every call to <log> as one JSON line {"token", "method", "params"}. It answers as the
service does: {"ok": true, "result": ...} with status 200, or {"ok": false, ...} with 401 for a token
other than the accepted one and 400 for a chat listed with --refuse. A sendMessage with a token listed
with --hang gets no answer for 120 seconds.

  fake_telegram.py --log FILE --token T [--hang T2] [--refuse CHAT]...
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--token", action="append", default=[])
    p.add_argument("--hang", action="append", default=[])
    p.add_argument("--refuse", action="append", default=[])
    args = p.parse_args()
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def handle_call(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                params = json.loads(raw) if raw else {}
            except ValueError:
                params = {"raw": raw.decode("utf-8", "replace")}
            parts = self.path.split("?")[0].split("/")
            # /bot<token>/<method>
            if len(parts) != 3 or not parts[1].startswith("bot"):
                return self.answer(404, {"ok": False, "error_code": 404, "description": "Not Found"})
            token, method = parts[1][3:], parts[2]
            with lock, open(args.log, "a") as f:
                f.write(json.dumps({"token": token, "method": method, "params": params}) + "\n")
            if token not in args.token and token not in args.hang:
                return self.answer(401, {"ok": False, "error_code": 401, "description": "Unauthorized"})
            if method == "getMe":
                return self.answer(200, {"ok": True, "result": {"id": 1, "is_bot": True, "username": "vaxo_test_bot"}})
            if method != "sendMessage":
                return self.answer(404, {"ok": False, "error_code": 404, "description": "Not Found: method not found"})
            if token in args.hang:
                time.sleep(120)
                return
            if str(params.get("chat_id")) in args.refuse:
                return self.answer(400, {"ok": False, "error_code": 400, "description": "Bad Request: chat not found"})
            return self.answer(200, {"ok": True, "result": {"message_id": 1, "chat": {"id": params.get("chat_id")},
                                                            "text": params.get("text")}})

        do_GET = handle_call
        do_POST = handle_call

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
