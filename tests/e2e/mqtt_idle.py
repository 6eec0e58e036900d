#!/usr/bin/env python3
"""Connections to the MQTT broker that never send CONNECT, for its end-to-end test:
python3 mqtt_idle.py PORT COUNT. Opens COUNT of them from 127.0.0.2, runs an id-less mosquitto_pub from
127.0.0.1 meanwhile, and prints how many the broker closed at once, whether the other client was served,
and how many of the rest it closed later."""
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_conns import Ends, closed_count, open_idle, refused_before_kept  # noqa: E402

port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
opened, ends = {}, Ends()
socks = open_idle(port, count, opened=opened, ends=ends)
# Closed at once: when the broker accepts them; those held are closed when their 5 s from then run out,
# the first one accepted first, so every refusal ends before it does.
at_once = refused_before_kept(socks, ends, 30)
pub = subprocess.run(["timeout", "10", "mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t",
                      "idle/other", "-m", "served"], capture_output=True)
later = closed_count(socks, 15)
print("opened %d" % len(socks))
print("closed at once %d" % at_once)
print("other client %s" % ("served" if pub.returncode == 0 else "refused"))
print("all closed %s" % ("yes" if later == len(socks) else "no, %d open" % (len(socks) - later)))
