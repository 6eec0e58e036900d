#!/usr/bin/python3
"""Posts readings to POST /v1/data one after another, each with a value of its own (a sequence number),
through server restarts, and logs every reading the server acknowledged with a 2xx answer.

Usage: crash_writer.py BASE_URL METRIC ACK_LOG STOP_FILE
Each acknowledged reading is one line "<value> <acknowledged at, ms since the epoch>" in ACK_LOG. The
writer stops once STOP_FILE exists. Refused connections and cut answers (the server is down or was just
killed) are not acknowledgements: the reading is left out and the next one is tried a moment later.
"""
import http.client
import json
import os
import sys
import time
import urllib.parse

base, metric, ack_log, stop_file = sys.argv[1:5]
url = urllib.parse.urlparse(base)
seq = 0
with open(ack_log, "a", buffering=1) as log:
    conn = None
    while not os.path.exists(stop_file):
        seq += 1
        body = json.dumps({"dataFormat": "datapoint", "data": [{"metric": metric, "value": seq}]})
        try:
            if conn is None:
                conn = http.client.HTTPConnection(url.hostname, url.port, timeout=5)
            conn.request("POST", "/v1/data", body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            if 200 <= resp.status < 300:
                log.write(f"{seq} {int(time.time() * 1000)}\n")
            if resp.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            if conn is not None:
                conn.close()
            conn = None
            time.sleep(0.05)
        time.sleep(0.01)
