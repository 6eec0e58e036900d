// A Modbus client: TCP (host and port) or RTU (a serial line), one unit id per request, a request
// time-out, connect and close, the four reads and the two multiple writes.
//
//   auto c = modbus::Client::NewTCP("192.0.2.10", 502);
//   c->SetTimeout(base::Duration::Seconds(5));
//   c->SetSlave(1);
//   if (auto st = c->Connect(); !st) ...
//   auto bytes = c->ReadHoldingRegisters(0, 2);   // 4 bytes as the wire carries them
//   c->Close();
//
// Data moves as the bytes the wire carries: registers big-endian two bytes each, coils and discrete
// inputs packed eight to a byte, lowest address in the lowest bit. Framing, transaction numbers and
// checksums are the library's (libmodbus).
//
// Every call blocks until the device answers or the time-out passes: run a client on a worker thread,
// never on an I/O thread. A Client is used by one thread at a time; it is not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::platform::modbus {

using base::Bytes;
using base::Result;
using base::Status;

struct RTUSettings {
  std::string device;  // serial device path
  int baud = 9600;
  int data_bits = 8;
  int stop_bits = 1;
  char parity = 'N';  // 'N', 'E' or 'O'
};

class Client {
 public:
  // A client for Modbus TCP at host:port (a name or an address). Fails when the library refuses the
  // settings; nothing is connected yet.
  static Result<std::unique_ptr<Client>> NewTCP(const std::string& host, int port);
  // A client for Modbus RTU on a serial line. Fails on a parity other than N, E, O or settings the
  // library refuses.
  static Result<std::unique_ptr<Client>> NewRTU(const RTUSettings& settings);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The unit id of the following requests.
  void SetSlave(uint8_t id);
  // How long one request waits for its answer (also the connection attempt for TCP).
  void SetTimeout(base::Duration timeout);

  // Opens the connection (TCP) or the serial line (RTU). The error names the library's cause.
  Status Connect();
  // Closes it; nothing when not connected. The destructor closes too.
  void Close();

  // Reads `quantity` coils / discrete inputs (ceil(quantity / 8) bytes) or registers (2 × quantity
  // bytes) from `address`. Errors carry the library's text ("Illegal data address", "Connection timed
  // out", ...).
  Result<Bytes> ReadCoils(uint16_t address, uint16_t quantity);
  Result<Bytes> ReadDiscreteInputs(uint16_t address, uint16_t quantity);
  Result<Bytes> ReadHoldingRegisters(uint16_t address, uint16_t quantity);
  Result<Bytes> ReadInputRegisters(uint16_t address, uint16_t quantity);

  // Writes `quantity` coils taken from `data` lowest bit first, or `quantity` registers taken from
  // `data` two big-endian bytes each; missing bytes are sent as zeros (so one data byte for one
  // register sends that byte then 0), bytes beyond the quantity are not sent. Returns the quantity the
  // device confirmed as two big-endian bytes.
  Result<Bytes> WriteMultipleCoils(uint16_t address, uint16_t quantity, const Bytes& data);
  Result<Bytes> WriteMultipleRegisters(uint16_t address, uint16_t quantity, const Bytes& data);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Packs one byte per bit (0 or 1) into bytes, lowest bit first; and back for `count` bits.
Bytes PackBits(const uint8_t* bits, size_t count);
void UnpackBits(const Bytes& data, size_t count, uint8_t* bits);

}  // namespace vaxo::platform::modbus
