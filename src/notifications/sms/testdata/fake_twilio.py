#!/usr/bin/env python3
"""A loopback stand-in for the SMS web service, for the SMS client's tests.

Prints its port on the first line. POST /2010-04-01/Accounts/<SID>/Messages.json with the right basic
credentials answers 201, unless the recipient ("To") is listed in --refuse (400 and an error document);
wrong credentials answer 401. Each request is appended as one JSON line to --log. GET of any path
answers 200.

  fake_twilio.py --sid AC1 --token tok --log FILE [--refuse +15550002]
"""
import argparse
import base64
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

args = None


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def answer(self, code, doc):
        body = json.dumps(doc).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(200, {"ok": True})

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        form = parse_qs(self.rfile.read(n).decode())
        want = "Basic " + base64.b64encode(f"{args.sid}:{args.token}".encode()).decode()
        entry = {"path": self.path, "auth": self.headers.get("Authorization") == want,
                 "form": {k: v[0] for k, v in form.items()}}
        with open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")
        if self.path != f"/2010-04-01/Accounts/{args.sid}/Messages.json":
            return self.answer(404, {"code": 20404, "message": "not found"})
        if not entry["auth"]:
            return self.answer(401, {"code": 20003, "message": "Authenticate"})
        if entry["form"].get("To") in args.refuse:
            return self.answer(400, {"code": 21211, "message": "invalid 'To' number"})
        self.answer(201, {"sid": "SM1", "status": "queued"})


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--sid", required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--outdir")  # the test runner passes one; unused
    args = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
