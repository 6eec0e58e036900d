// The reader task: records up to the delimiter, the watchdog against records without one, the loss of
// the port with its reopen attempts, and the collector's self-disabling.
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "datacollectors/serial/serial.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::serial {

namespace ser = platform::serial;
using platform::base::Duration;

namespace {

ser::Parity parityOf(std::string_view name) {
  if (name == "Odd") return ser::Parity::kOdd;
  if (name == "Even") return ser::Parity::kEven;
  if (name == "Mark") return ser::Parity::kMark;
  if (name == "Space") return ser::Parity::kSpace;
  return ser::Parity::kNone;
}

ser::StopBits stopBitsOf(double v) {
  if (v == 1.5) return ser::StopBits::kOnePointFive;
  if (v == 2) return ser::StopBits::kTwo;
  return ser::StopBits::kOne;
}

}  // namespace

base::Result<std::shared_ptr<ser::Port>> SERIAL::openPort(const Live& l) {
  const ControllerConfig& o = l.opts;
  ser::Mode mode;
  mode.baud = (o.BaudRate > 0 && o.BaudRate <= 0x7fffffff) ? static_cast<int>(o.BaudRate) : 0;
  // Zero data bits means the usual eight.
  mode.data_bits = o.DataBits == 0 ? 8 : (o.DataBits > 0 && o.DataBits < 64 ? static_cast<int>(o.DataBits) : -1);
  mode.parity = parityOf(o.Parity);
  mode.stop_bits = stopBitsOf(o.StopBits);
  Debug("", fmt::format("Starting Serial port {}, baud {}, databits {}, parity {}, stopbits {:f}", o.Port,
                        o.BaudRate, o.DataBits, o.Parity, o.StopBits));
  auto port = ser::Open(o.Port, mode);
  if (!port) {
    Debug("", fmt::format("Error opening serial port {}, {}", o.Port, port.error().Text()));
    return std::unexpected(port.error());
  }
  return std::shared_ptr<ser::Port>(std::move(*port));
}

void SERIAL::handleRecord(std::string_view raw, std::stop_token stop) {
  if (raw.size() <= 1) return;
  raw.remove_suffix(1);
  if (raw.back() == '\r' || raw.back() == '\n') raw.remove_suffix(1);
  if (raw.empty()) return;
  ProcessRecord(raw, stop);
}

base::Error SERIAL::readLoop(std::stop_token stop, ser::Port& port, const LivePtr& at_open) {
  const char delim = DelimiterOf(at_open->opts.RecordDelimiter);
  std::vector<char> buf(tun_.max_record);
  std::string pending;
  pending.reserve(tun_.max_record);
  const Duration silence_limit = tun_.read_timeout * tun_.max_empty_reads;
  Duration last_data = clock_.Steady();
  Duration next_check = last_data + tun_.watchdog;
  while (true) {
    if (stop.stop_requested()) return base::Error("reader stopped");
    // While an unfinished record waits, wake up for the watchdog's checks.
    Duration timeout = tun_.read_timeout;
    if (!pending.empty() && tun_.watchdog < timeout) timeout = tun_.watchdog;
    auto n = port.Read(buf.data(), buf.size(), timeout);
    if (!n) return n.error();
    const Duration now = clock_.Steady();
    if (*n == 0) {
      if (now - last_data >= silence_limit) {
        return base::Error(fmt::format("no data received for {} s", silence_limit.ns / 1000000000));
      }
    } else {
      last_data = now;
      std::string_view data(buf.data(), *n);
      for (size_t at = data.find(delim); at != std::string_view::npos; at = data.find(delim)) {
        if (pending.empty()) {
          handleRecord(data.substr(0, at + 1), stop);
        } else {
          pending.append(data.substr(0, at + 1));
          handleRecord(pending, stop);
          pending.clear();
        }
        data.remove_prefix(at + 1);
      }
      pending.append(data);
    }
    if (now >= next_check) {
      next_check = now + tun_.watchdog;
      if (pending.size() >= tun_.max_record) {
        rlog::Error("serial.MaxRecordSize", "Maximum bytes received without delimiter, discarding the buffer");
        Debug("", fmt::format("Maximum record size {} reached while reading for the delimeter", tun_.max_record));
        pending.clear();
      }
    }
  }
}

void SERIAL::readerMain(std::stop_token stop, std::shared_ptr<ser::Port> port, std::shared_ptr<Probation> probation) {
  int failures = 0;       // failed reopen attempts of the current loss
  bool reopened = false;  // the port was opened by a reopen attempt
  Duration opened_at = clock_.Steady();
  while (true) {
    base::Error err = readLoop(stop, *port, live());
    if (probation) {
      if (probation->Offer(err)) {
        (void)port->Close();
        rlog::Trace(7, "serial.listener", "Error in reading data from connection, {}", err.Text());
        return;
      }
      probation.reset();
    }
    if (!running_ || stop.stop_requested()) {
      rlog::Trace(7, "serial.listener", "Error in reading data from connection, {}", err.Text());
      return;
    }
    (void)port->Close();
    if (reopened && clock_.Steady() - opened_at < tun_.probation) {
      ++failures;  // the reopened port failed at once: a failed attempt
    } else {
      Debug("", "Connection closed while listening for data for the datacollector");
      failures = 0;
    }
    port.reset();
    while (!port) {
      if (failures >= tun_.reopen_attempts) {
        selfDisable(stop);
        return;
      }
      if (failures > 0 && !clock_.SleepFor(tun_.reopen_wait, stop)) return;
      if (!running_ || !status_live_ || stop.stop_requested()) return;
      auto next = openPort(*live());
      if (!next) {
        ++failures;
        continue;
      }
      port = *next;
    }
    {
      std::lock_guard lock(port_mu_);
      port_ = port;
    }
    // A stop that came in while the port was being opened has closed the old one: close this one too.
    if (!running_ || stop.stop_requested()) {
      (void)port->Close();
      return;
    }
    reopened = true;
    opened_at = clock_.Steady();
  }
}

void SERIAL::selfDisable(std::stop_token stop) {
  running_ = false;
  status_live_ = false;
  // The object's Stop, without waiting for the lock when a stop is on its way (that caller may be waiting
  // for nothing of ours, but never blocks on this task).
  while (!stop.stop_requested()) {
    if (mu_.try_lock()) {
      is_enabled_ = false;
      ctrl_status_ = false;
      state_ = false;
      mu_.unlock();
      break;
    }
    (void)clock_.SleepFor(Duration::Milliseconds(10), stop);
  }
  if (stop.stop_requested()) return;
  closeCurrentPort();
  rlog::Warning("serial.listener", "Serial port {} could not be reopened, data collector {} disabled",
                live()->opts.Port, live()->dc_name);
  if (auto fn = InBandConfig()) {
    if (auto st = fn(live()->coll_id); !st) {
      rlog::Error("serial.listener", "Storing the disabled data collector failed: {}", st.error().Text());
    }
  }
}

}  // namespace vaxo::datacollectors::serial
