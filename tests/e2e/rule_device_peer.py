#!/usr/bin/python3
"""Field devices for the end-to-end test of the Modbus and LabJack rule actions: pymodbus on loopback (or
on a serial line), appending every register write to LOG as a line "ADDRESS VALUE...".

    rule_device_peer.py plc PORT LOG       holding registers 0-1 = 12.5 as a float (0x4148 0x0000)
    rule_device_peer.py t7 PORT LOG        unit 1; input registers 0-1 (AIN0) = 3.25 as a float (0x4050 0x0000)
    rule_device_peer.py rtu DEVICE LOG     as plc, over RTU at 9600 8N1
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

from pymodbus_tcp import serve_tcp

logging.basicConfig(level=logging.WARNING)
kind, where, log = sys.argv[1], sys.argv[2], sys.argv[3]


class Recording(ModbusSequentialDataBlock):
    def setValues(self, address, values):
        super().setValues(address, values)
        if not isinstance(values, list):
            values = [values]
        with open(log, "a") as f:
            f.write(" ".join(str(v) for v in [address] + values) + "\n")


holding = [0x4148, 0x0000] + [0] * 1998
inputs = [0] * 100
if kind == "t7":
    holding = [0] * 2000
    inputs[0:2] = [0x4050, 0x0000]
store = ModbusSlaveContext(
    di=ModbusSequentialDataBlock(0, [0] * 100),
    co=ModbusSequentialDataBlock(0, [0] * 100),
    hr=Recording(0, holding),
    ir=ModbusSequentialDataBlock(0, inputs),
    zero_mode=True,
)
if kind == "t7":
    context = ModbusServerContext(slaves={1: store}, single=False)
else:
    context = ModbusServerContext(slaves=store, single=True)

if kind == "rtu":
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=where, baudrate=9600, bytesize=8, parity="N",
                      stopbits=1, timeout=0.1)
else:
    serve_tcp(context, int(where))
