#!/usr/bin/python3
"""One live-data reading over MQTT on WebSocket with paho: python3 mqtt_paho.py ws|wss PORT USER PASS [CAFILE].
Subscribes to tr/v1/data/#, prints "ready" once subscribed, then the first message's topic and payload."""
import sys
import threading

import paho.mqtt.client as mqtt

kind, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
got = threading.Event()
c = mqtt.Client(client_id="paho-" + kind, transport="websockets")
c.username_pw_set(user, password)
if kind == "wss":
    c.tls_set(ca_certs=sys.argv[5])


def on_connect(client, userdata, flags, rc):
    if rc != 0:
        print("connack", rc, flush=True)
        got.set()
        return
    client.subscribe("tr/v1/data/#", qos=1)


def on_subscribe(client, userdata, mid, granted):
    print("ready", flush=True)


def on_message(client, userdata, msg):
    print(msg.topic, msg.payload.decode(), flush=True)
    got.set()


c.on_connect = on_connect
c.on_subscribe = on_subscribe
c.on_message = on_message
c.ws_set_options(path="/mqtt")
c.connect("127.0.0.1", port, keepalive=30)
c.loop_start()
got.wait(15)
c.loop_stop()
c.disconnect()
