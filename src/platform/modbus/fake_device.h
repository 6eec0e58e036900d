// A Modbus TCP device for tests: a libmodbus server on a loopback port, served by a thread of its own,
// with 1000 coils, discrete inputs, holding and input registers, and faults on demand (an exception
// answer for chosen addresses, a connection dropped after a number of requests).
//
// Thread safety: the setters and getters may be called from the test's thread while the device serves.
#pragma once

#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

namespace vaxo::platform::modbus::testing {

class FakeDevice {
 public:
  FakeDevice() {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    map_ = modbus_mapping_new(1000, 1000, 1000, 1000);
    listen_ = modbus_tcp_listen(ctx_, 4);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (listen_ >= 0 && ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FakeDevice() {
    thread_.request_stop();
    thread_.join();
    if (listen_ >= 0) ::close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  int Port() const { return port_; }

  void SetHolding(int address, std::vector<uint16_t> values) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < values.size(); ++i) map_->tab_registers[static_cast<size_t>(address) + i] = values[i];
  }
  void SetInput(int address, std::vector<uint16_t> values) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < values.size(); ++i) map_->tab_input_registers[static_cast<size_t>(address) + i] = values[i];
  }
  void SetCoil(int address, bool on) {
    std::lock_guard lock(mu_);
    map_->tab_bits[address] = on ? 1 : 0;
  }
  uint16_t Holding(int address) {
    std::lock_guard lock(mu_);
    return map_->tab_registers[address];
  }
  bool Coil(int address) {
    std::lock_guard lock(mu_);
    return map_->tab_bits[address] != 0;
  }
  // Requests whose start address is `address` get the exception "Illegal data address".
  void FailAddress(int address) {
    std::lock_guard lock(mu_);
    fail_.insert(address);
  }
  // The connection is dropped, unanswered, when its `n`-th request arrives (0: never).
  void DropAfter(int n) { drop_after_ = n; }
  // Requests received, and connections accepted, so far.
  int Requests() const { return requests_.load(); }
  int Connections() const { return connections_.load(); }
  // Connections that the client closed.
  int Closed() const { return closed_.load(); }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int server = listen_;
      int s = modbus_tcp_accept(ctx_, &server);
      if (s < 0) continue;
      ++connections_;
      int seen = 0;
      while (!stop.stop_requested()) {
        pollfd q{s, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        int rc = modbus_receive(ctx_, query);
        if (rc < 0) {
          ++closed_;  // the client closed the connection
          break;
        }
        if (rc == 0) continue;
        ++requests_;
        if (drop_after_ > 0 && ++seen >= drop_after_) break;
        int hl = modbus_get_header_length(ctx_);
        int address = (query[hl + 1] << 8) | query[hl + 2];
        std::lock_guard lock(mu_);
        if (fail_.contains(address)) {
          modbus_reply_exception(ctx_, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        } else {
          modbus_reply(ctx_, query, rc, map_);
        }
      }
      ::close(s);
      modbus_set_socket(ctx_, -1);
    }
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::set<int> fail_;
  std::atomic<int> drop_after_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::jthread thread_;  // last: stops before the members it reads go
};

}  // namespace vaxo::platform::modbus::testing
