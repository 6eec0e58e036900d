// The inter-component message and its process-wide pool.
//
// Every reading, command and connection event that one component hands to another travels as one Msg:
// collectors send readings through the normaliser to the transform engine and on to the rules engine;
// rule actions, the ping monitor and logging send commands to the notification block; stream collectors
// report closed connections.
//
// Ownership follows the message through the queues:
//   1. A producer takes a message with GetMsg, fills it and hands it on.
//   2. While it holds the message the producer alone may change it; after a successful hand-off it does
//      not touch it again.
//   3. When the hand-off fails the producer returns it with PutMsg.
//   4. The last consumer returns it with PutMsg (the rules engine for data, the notification block for
//      commands).
//   5. A component that keeps a message beyond its pass keeps a DeepCopy.
//
// The pool is safe to use from every thread. A Msg itself has no lock: the rules above keep one thread at
// a time on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::msg {

using platform::base::Time;
using platform::base::Value;

// Kinds of message (Opcode).
inline constexpr int8_t kOpCommand = 1;           // command for the notification block
inline constexpr int8_t kOpConnectionClosed = 2;  // sent by the TCP collector
inline constexpr int8_t kOpData = 3;

// Addressees (DstID).
inline constexpr int8_t kDstNotification = 6;
inline constexpr int8_t kDstDataPath = 10;
inline constexpr int8_t kDstCollectorResponse = 12;

// Producers (SrcID).
inline constexpr int8_t kSrcSerial = 0;
inline constexpr int8_t kSrcTCPStatic = 1;
inline constexpr int8_t kSrcTCPDynamic = 2;
inline constexpr int8_t kSrcHTTP = 4;
inline constexpr int8_t kSrcRuleAction = 10;
inline constexpr int8_t kSrcLogging = 11;
inline constexpr int8_t kSrcDataCache = 13;
inline constexpr int8_t kSrcPingMonitor = 14;
inline constexpr int8_t kSrcSimulator = 15;
inline constexpr int8_t kSrcMQTT = 16;
inline constexpr int8_t kSrcPolling = 17;
inline constexpr int8_t kSrcUnoQ = 18;

// Context keys (CtxMap).
inline constexpr std::string_view kCtxDeviceID = "DeviceID";
inline constexpr std::string_view kCtxDeviceIP = "DeviceIP";
inline constexpr std::string_view kCtxDeviceIPAsID = "DeviceIPAsID";
inline constexpr std::string_view kCtxTimestamp = "Timestamp";
inline constexpr std::string_view kCtxDataCollectorName = "DataCollectorName";
inline constexpr std::string_view kCtxLength = "Length";
inline constexpr std::string_view kCtxIsValidRespCh = "IsValidRespCh";
inline constexpr std::string_view kCtxIsUpdateDataToCache = "IsUpdateDataToCache";

// Hashes keys and the views looked up with them alike, so that a lookup by a view copies nothing.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Map of a message's context or payload. Clearing it keeps its buckets for the next user.
using ValueTable = std::unordered_map<std::string, Value, KeyHash, std::equal_to<>>;

class Msg {
 public:
  Time Created;  // when this object was first made; not renewed by the pool
  int8_t Opcode = 0;
  int8_t SrcID = 0;
  int8_t DstID = 0;
  int8_t RspToID = 0;  // always 0
  ValueTable CtxMap;
  ValueTable DataMap;

  // A message from the pool with this one's Created, numbers and entries. The values are copied as they
  // are, so a list or map value is shared with the source. The caller owns the copy.
  Msg* DeepCopy() const;

  // The context value of `key` when it exists and has exactly that type, else `def`. No conversion is
  // made: an integer read with GetCtxNum gives the default.
  bool GetCtxBool(std::string_view key, bool def) const;
  double GetCtxNum(std::string_view key, double def) const;
  std::string GetCtxString(std::string_view key, const std::string& def) const;
  Time GetCtxTimestamp(std::string_view key, Time def) const;

  // Sets the context value of `key`; the key is copied only when it is new.
  void SetCtx(std::string_view key, Value v);

  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

 private:
  friend Msg* GetMsg();
  friend void PutMsg(Msg*);
  Msg();
  ~Msg() = default;
  const Value* FindCtx(std::string_view key) const;
};

// A message from the pool, or a new one (Created = now, numbers 0, empty maps) when the pool is empty.
// The caller owns it until it hands it on or returns it. Never returns nullptr.
Msg* GetMsg();

// Clears the numbers and both maps (keeping the maps' room) and returns the message to the pool.
// Created is kept. `m` must not be used afterwards. nullptr is ignored.
void PutMsg(Msg* m);

// Number of idle messages held by the pool (for tests and diagnostics).
size_t PoolIdle();

}  // namespace vaxo::msg
