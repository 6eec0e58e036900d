"""Serves a pymodbus context on a loopback TCP port for the test peers (modbus_peer.py, labjack_peer.py,
rule_device_peer.py).

pymodbus's StartTcpServer binds without SO_REUSEADDR and runs the listener in a task that nobody awaits:
on a port where a closed connection of an earlier test still lingers in TIME_WAIT its bind fails, the
error stays in that task, and the peer runs on without a listener and without a word in its log. Here the
port is bound as every server binds (SO_REUSEADDR, as test_port probes it), and a failed bind ends the
peer with its traceback.
"""
import asyncio

from pymodbus.server import StartAsyncTcpServer


def serve_tcp(context, port):
    async def serve():
        server = await StartAsyncTcpServer(context=context, address=("127.0.0.1", port),
                                           allow_reuse_address=True, defer_start=True)
        await server.serve_forever()

    asyncio.run(serve())
