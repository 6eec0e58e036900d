/*
 * Wraps a libmodbus context in a client that trades wire-order bytes instead of the library's
 * arrays. A factory creates the context, Connect opens the link, and a request then passes through
 * one blocking library call. Reads fetch into a temporary array and pack the number of items the
 * library reports; writes unpack the caller's bytes first and return the confirmed count. A
 * negative library result becomes an error whose text comes from errno.
 */
#include "platform/modbus/modbus.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace vaxo::platform::modbus {

// Owns the context, so an early return from a factory or the end of a Client frees it. The
// destructor closes an open link before freeing, because modbus_free releases only the memory.
struct Client::Impl {
  modbus_t* ctx = nullptr;
  // Set by Connect and cleared by Close alone. A link that breaks during a request leaves it true,
  // so call Close before Connect to open a new one.
  bool connected = false;
  ~Impl() {
    if (ctx == nullptr) return;
    if (connected) modbus_close(ctx);
    modbus_free(ctx);
  }
};

namespace {

// Reads errno, so call it straight after the failing library call, before anything else can
// overwrite it.
base::Error libError() { return base::Error(modbus_strerror(errno)); }

// Turns the first n registers into big-endian bytes whatever the host's byte order: 0x4120 gives
// 0x41, 0x20. n must not exceed regs.size().
Bytes registerBytes(const std::vector<uint16_t>& regs, int n) {
  Bytes out;
  out.reserve(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    out.push_back(static_cast<uint8_t>(regs[static_cast<size_t>(i)] >> 8));
    out.push_back(static_cast<uint8_t>(regs[static_cast<size_t>(i)] & 0xFF));
  }
  return out;
}

Bytes quantityBytes(int n) { return Bytes{static_cast<uint8_t>((n >> 8) & 0xFF), static_cast<uint8_t>(n & 0xFF)}; }

}  // namespace

// Rounds the size up, so 10 bits take (10 + 7) / 8 = 2 bytes. With bits 0, 2 and 9 set the result
// is 0x05, 0x02; unused high bits stay 0, and a count of 0 gives no bytes.
Bytes PackBits(const uint8_t* bits, size_t count) {
  Bytes out((count + 7) / 8, 0);
  for (size_t i = 0; i < count; ++i) {
    if (bits[i] != 0) out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
  }
  return out;
}

// The caller provides room for count entries in bits. Positions past the end of data become 0, so
// short input is never read out of range.
void UnpackBits(const Bytes& data, size_t count, uint8_t* bits) {
  for (size_t i = 0; i < count; ++i) bits[i] = (i / 8 < data.size() && ((data[i / 8] >> (i % 8)) & 1) != 0) ? 1 : 0;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::NewTCP(const std::string& host, int port) {
  auto impl = std::make_unique<Impl>();
  const std::string service = fmt::format("{}", port);
  // This libmodbus constructor takes the port as a service string, hence the formatting above; the
  // host is looked up when connecting.
  impl->ctx = modbus_new_tcp_pi(host.c_str(), service.c_str());
  if (impl->ctx == nullptr) return base::Fail(libError());
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<std::unique_ptr<Client>> Client::NewRTU(const RTUSettings& s) {
  if (s.parity != 'N' && s.parity != 'E' && s.parity != 'O') {
    return base::Fail(fmt::format("invalid parity {}", s.parity));
  }
  auto impl = std::make_unique<Impl>();
  impl->ctx = modbus_new_rtu(s.device.c_str(), s.baud, s.parity, s.data_bits, s.stop_bits);
  if (impl->ctx == nullptr) return base::Fail(libError());
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void Client::SetSlave(uint8_t id) { modbus_set_slave(impl_->ctx, id); }

void Client::SetTimeout(base::Duration timeout) {
  // Raised to at least 1 ms: libmodbus refuses a time-out of zero, and a negative duration would
  // wrap in the unsigned casts below.
  int64_t us = std::max<int64_t>(timeout.ns / 1000, 1000);
  const int64_t max_us = int64_t{3600} * 1000000;  // an hour is more than any device needs
  us = std::min(us, max_us);
  // The library wants whole seconds and a remainder below one million microseconds: 2.5 s is
  // passed as 2 and 500000.
  modbus_set_response_timeout(impl_->ctx, static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
}

Status Client::Connect() {
  if (impl_->connected) return base::Ok();
  if (modbus_connect(impl_->ctx) != 0) return base::Fail(libError());
  impl_->connected = true;
  return base::Ok();
}

void Client::Close() {
  if (!impl_->connected) return;
  modbus_close(impl_->ctx);
  impl_->connected = false;
}

Result<Bytes> Client::ReadCoils(uint16_t address, uint16_t quantity) {
  // At least one element, so data() points at real storage even for a quantity of 0.
  std::vector<uint8_t> bits(std::max<size_t>(quantity, 1));
  int n = modbus_read_bits(impl_->ctx, address, quantity, bits.data());
  if (n < 0) return base::Fail(libError());
  return PackBits(bits.data(), static_cast<size_t>(n));
}

Result<Bytes> Client::ReadDiscreteInputs(uint16_t address, uint16_t quantity) {
  std::vector<uint8_t> bits(std::max<size_t>(quantity, 1));
  int n = modbus_read_input_bits(impl_->ctx, address, quantity, bits.data());
  if (n < 0) return base::Fail(libError());
  return PackBits(bits.data(), static_cast<size_t>(n));
}

Result<Bytes> Client::ReadHoldingRegisters(uint16_t address, uint16_t quantity) {
  std::vector<uint16_t> regs(std::max<size_t>(quantity, 1));
  int n = modbus_read_registers(impl_->ctx, address, quantity, regs.data());
  if (n < 0) return base::Fail(libError());
  return registerBytes(regs, n);
}

Result<Bytes> Client::ReadInputRegisters(uint16_t address, uint16_t quantity) {
  std::vector<uint16_t> regs(std::max<size_t>(quantity, 1));
  int n = modbus_read_input_registers(impl_->ctx, address, quantity, regs.data());
  if (n < 0) return base::Fail(libError());
  return registerBytes(regs, n);
}

Result<Bytes> Client::WriteMultipleCoils(uint16_t address, uint16_t quantity, const Bytes& data) {
  std::vector<uint8_t> bits(std::max<size_t>(quantity, 1));
  UnpackBits(data, quantity, bits.data());
  int n = modbus_write_bits(impl_->ctx, address, quantity, bits.data());
  if (n < 0) return base::Fail(libError());
  return quantityBytes(n);
}

Result<Bytes> Client::WriteMultipleRegisters(uint16_t address, uint16_t quantity, const Bytes& data) {
  std::vector<uint16_t> regs(std::max<size_t>(quantity, 1), 0);
  for (size_t i = 0; i < quantity; ++i) {
    // A missing byte counts as 0: for data of just 0x07, hi is 0x07 and lo is 0, giving the
    // register 0x0700.
    uint16_t hi = 2 * i < data.size() ? data[2 * i] : 0;
    uint16_t lo = 2 * i + 1 < data.size() ? data[2 * i + 1] : 0;
    regs[i] = static_cast<uint16_t>((hi << 8) | lo);
  }
  int n = modbus_write_registers(impl_->ctx, address, quantity, regs.data());
  if (n < 0) return base::Fail(libError());
  return quantityBytes(n);
}

}  // namespace vaxo::platform::modbus
