#!/usr/bin/python3
"""A Modbus device for the end-to-end tests: pymodbus serving one unit over TCP on a loopback port, or
over RTU on a serial line (a socat pseudo-terminal).

    modbus_peer.py tcp PORT
    modbus_peer.py rtu DEVICE

Holding registers from address 0 (0-based):
    0-1  float 10 (0x4120 0x0000)      2  word 258            3  short -1
    4    bcd 1234 (0x0C22)             5-6 little-endian float 10 (0x0000 0x2041)
    7    word 258 (for an expression)  10 written by the collector
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

from pymodbus_tcp import serve_tcp

logging.basicConfig(level=logging.WARNING)

registers = [0x4120, 0x0000, 0x0102, 0xFFFF, 0x0C22, 0x0000, 0x2041, 0x0102] + [0] * 92
store = ModbusSlaveContext(
    di=ModbusSequentialDataBlock(0, [0] * 100),
    co=ModbusSequentialDataBlock(0, [0] * 100),
    hr=ModbusSequentialDataBlock(0, registers),
    ir=ModbusSequentialDataBlock(0, [0] * 100),
    zero_mode=True,
)
context = ModbusServerContext(slaves=store, single=True)

if sys.argv[1] == "tcp":
    serve_tcp(context, int(sys.argv[2]))
else:
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=sys.argv[2], baudrate=9600, bytesize=8,
                      parity="N", stopbits=1, timeout=0.1)
