#!/usr/bin/python3
"""A LabJack T7 stand-in for the end-to-end tests: pymodbus serving unit 1 over TCP on a loopback port.

    labjack_peer.py PORT

Input registers (0-based): 0-1 AIN0 = 1.25 (FLOAT32), 2000 = 1, 60028-60029 SERIAL_NUMBER = 470012345.
Holding registers: 1000-1001 (DAC0) are written by the collector.
"""
import logging
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext

from pymodbus_tcp import serve_tcp

logging.basicConfig(level=logging.WARNING)

inputs = [0] * 60100
inputs[0:2] = [0x3FA0, 0x0000]
inputs[2000] = 1
inputs[60028:60030] = [0x1C03, 0xD1B9]
store = ModbusSlaveContext(
    di=ModbusSequentialDataBlock(0, [0] * 10),
    co=ModbusSequentialDataBlock(0, [0] * 10),
    hr=ModbusSequentialDataBlock(0, [0] * 2000),
    ir=ModbusSequentialDataBlock(0, inputs),
    zero_mode=True,
)
context = ModbusServerContext(slaves={1: store}, single=False)
serve_tcp(context, int(sys.argv[1]))
