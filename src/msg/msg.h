// The inter-component message and its process-wide pool.
//
// Every reading, command and connection event that one component hands to another travels as one Msg:
// collectors send readings through the normaliser to the transform engine and on to the rules engine;
// rule actions, the ping monitor and logging send commands to the notification block; stream collectors
// report closed connections.
//
// Ownership follows the message through the queues, and the type says who holds it: a message is always
// held by one MsgPtr, a unique pointer whose deleter returns the message to the pool. Queues carry MsgPtr.
//   1. A producer takes a message with GetMsg, fills it and hands it on by moving its MsgPtr.
//   2. While it holds the message the producer alone may change it; after a successful hand-off its
//      MsgPtr is empty.
//   3. When the hand-off fails the producer still holds the MsgPtr, and the message goes back to the
//      pool when it goes out of scope.
//   4. The last consumer lets its MsgPtr go (the rules engine for data, the notification block for
//      commands).
//   5. A component that keeps a message beyond its pass keeps a DeepCopy.
// A message can therefore be neither lost nor returned twice. Functions that only read or change a
// message without keeping it take a Msg& or Msg*.
//
// The pool is safe to use from every thread. A Msg itself has no lock: the rules above keep one thread at
// a time on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/ack.h"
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
// Deliberately not noexcept: libstdc++ then keeps each entry's hash in it, as it does for std::hash of a
// string, so that a lookup compares keys only where the hashes agree.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Map of a message's context or payload. Clearing it keeps its buckets for the next user.
using ValueTable = std::unordered_map<std::string, Value, KeyHash, std::equal_to<>>;

class Msg;
class MsgPool;

// The deleter of MsgPtr: clears the message and returns it to the pool (see PutMsg).
struct ReturnToPool {
  void operator()(Msg* m) const noexcept;
};

// The one owner of a message taken from the pool.
using MsgPtr = std::unique_ptr<Msg, ReturnToPool>;

class Msg {
 public:
  Time Created;  // when this object was first made; not renewed by the pool
  int8_t Opcode = 0;
  int8_t SrcID = 0;
  int8_t DstID = 0;
  int8_t RspToID = 0;  // always 0
  ValueTable CtxMap;
  ValueTable DataMap;
  // The part of its request's acknowledgement that the readings carry (empty for a message nobody
  // waits on). The live cache takes it over when it hands the readings to the history, which is why a
  // const message may give it up; a message that goes back to the pool still holding it fails it.
  // Never copied by DeepCopy.
  mutable platform::base::Ack ack;

  // A message from the pool with this one's Created, numbers and entries. The values are copied as they
  // are, so a list or map value is shared with the source. The caller owns the copy.
  MsgPtr DeepCopy() const;

  // The context value of `key` when it exists and has exactly that type, else `def`. No conversion is
  // made: an integer read with GetCtxNum gives the default.
  bool GetCtxBool(std::string_view key, bool def) const;
  double GetCtxNum(std::string_view key, double def) const;
  std::string GetCtxString(std::string_view key, const std::string& def) const;
  Time GetCtxTimestamp(std::string_view key, Time def) const;

  // Sets the context value of `key`; the key is copied only when it is new.
  void SetCtx(std::string_view key, Value v);
  // Sets the data value of `key` (insert or replace), like DataMap.insert_or_assign.
  void SetData(std::string_view key, Value v);

  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

 private:
  friend MsgPtr GetMsg();
  friend void GetMsgs(size_t n, std::vector<MsgPtr>* out);
  friend void PutMsgs(std::vector<MsgPtr>& msgs);
  friend void PrefetchForFill(std::span<const MsgPtr> msgs) noexcept;
  friend struct ReturnToPool;
  friend class MsgPool;
  Msg();
  ~Msg() = default;
  const Value* FindCtx(std::string_view key) const;
  void set(ValueTable& table, std::string_view key, Value v);
  // Clears both maps, keeping up to kSpareEntries of their entries (values reset) for the next use.
  void keepEntries() noexcept;

  // Entries of a past use, for SetCtx and SetData: a message that carries a reading again and again
  // allocates no entry once it has been round the data path. Only messages of the pool keep any.
  static constexpr size_t kSpareEntries = 16;
  std::vector<ValueTable::node_type> spare_;
  MsgPool* home_ = nullptr;  // the pool that made it, which outlives it; null for one made at exit
};

// A message from the pool, or a new one (Created = now, numbers 0, empty maps) when the pool is empty.
// Either way its numbers are 0 and its maps empty. The caller owns it until it hands it on or lets it go.
// Never empty.
MsgPtr GetMsg();

// GetMsg `n` times, with one look at the pool: appends the messages to *out.
void GetMsgs(size_t n, std::vector<MsgPtr>* out);

// Asks for the memory that filling `msgs` with SetCtx and SetData touches first (each message, its
// tables' buckets, its spare entries) to be brought into this thread's cache, for all of them at once: a
// message from the pool was last touched on the thread that gave it back, and filled one after another
// they would fetch that memory one miss after another. Changes nothing.
void PrefetchForFill(std::span<const MsgPtr> msgs) noexcept;

// Returns the message at once instead of at the end of its owner's scope: clears its numbers and entries
// (the maps keep their room) and puts it back in the pool. Created is kept. An empty pointer is ignored.
void PutMsg(MsgPtr m);

// PutMsg for each message of `msgs` (empty ones are skipped), with one look at the pool for many of
// them; leaves `msgs` empty.
void PutMsgs(std::vector<MsgPtr>& msgs);

// Number of idle messages held by the pool (for tests and diagnostics).
size_t PoolIdle();

}  // namespace vaxo::msg
