// MessagePack-RPC as the UNO Q board's router speaks it over a Unix-domain stream socket.
//
// Three message kinds travel on the stream, each one MessagePack array with no framing between them:
//
//   request       [0, msgid, method, params]
//   response      [1, msgid, error, result]      error nil on success, by convention [code, text]
//   notification  [2, method, params]
//
// The Encoder writes whole messages (one lock per message, integers in their smallest form, absent params
// as an empty array). The Decoder reads one MessagePack value at a time with bounded sizes and depth and
// checks its shape: a complete value of the wrong shape is a recoverable protocol error (the stream stays
// in step), anything the codec cannot read (malformed bytes, over a limit, a map key that is not text,
// bytes or nil, the end of the stream) is returned as it is and ends the reading.
//
// Thread safety: an Encoder may be shared by any number of senders; a Decoder belongs to one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::datacollectors::arduinounoq {

namespace base = platform::base;
using base::Error;
using base::Result;
using base::Value;
using base::ValueList;

// ---- Streams ----

// The end of the stream (the peer closed its side).
extern const Error ErrEOF;
// A read or write on a stream that this side has closed.
extern const Error ErrClosed;

// One byte stream (a socket). Read, Write and Close may run on different threads at once; Close wakes a
// blocked Read, which then fails with ErrClosed.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `n` bytes into `buf`; the count read (at least 1), ErrEOF at the end of the stream,
  // ErrClosed after Close, or the system's error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of `data`, or fails with the system's error (ErrClosed after Close).
  virtual base::Status Write(std::string_view data) = 0;
  // Shuts the stream down for both directions. Later calls do nothing and return no error.
  virtual base::Status Close() = 0;
};

// A connected stream socket. Takes ownership of `fd` (closed when the object goes, not by Close, so a
// reader that is still returning never reads a descriptor number that has been reused).
std::shared_ptr<Stream> NewSocketStream(int fd);

// Connects to `address` over `network` ("unix": a socket path). Errors: "dial unix <path>: <reason>",
// "unsupported network: <network>".
Result<std::shared_ptr<Stream>> DialStream(std::string_view network, std::string_view address);

// ---- Messages ----

struct Request {
  uint32_t MsgID = 0;
  std::string Method;
  ValueList Params;
};

struct Response {
  uint32_t MsgID = 0;
  Value Error;   // nil on success
  Value Result;  // nil when there is none
};

struct Notification {
  std::string Method;
  ValueList Params;
};

using Message = std::variant<Request, Response, Notification>;

// The name of a message's kind ("Request", "Response", "Notification").
std::string_view KindName(const Message& m);

// ---- Errors and conversions ----

// The error of a failed call: the response's error element exactly as received.
using ErrorCode = int64_t;
struct RPCError {
  Value Data;

  // "rpc error [<first>]: <second>" for a list of at least two elements, else "rpc error: <data>".
  std::string Error() const;
  // The first element of a list of at least two as a signed integer; false otherwise.
  std::pair<ErrorCode, bool> Code() const;
  // The second element when it is text, else the whole element's default text.
  std::string Message() const;
};
// The cause every error made from an RPCError carries (compare with Is).
extern const Error ErrRPC;

// A message that was read whole but has the wrong shape.
struct ProtocolError {
  std::string Msg;
  bool Recoverable = true;

  std::string Error() const { return Msg; }
  // As an error value: its text is Msg, and Is(ErrRecoverable) holds when Recoverable.
  base::Error ToError() const;
};
// The cause of every recoverable protocol error.
extern const Error ErrRecoverable;

// The params element as a list: nil gives an empty list, a list itself; anything else is the protocol
// error "params must be array, got <type>".
Result<ValueList> toParams(const Value& v);

// Signed and unsigned integers of any width; unsigned ones only up to 9223372036854775807. Every other
// value (also 2.0) gives {0, false}.
std::pair<int64_t, bool> ToInt64(const Value& v);
// Unsigned integers, and signed ones that are zero or more; everything else gives {0, false}.
std::pair<uint64_t, bool> ToUint64(const Value& v);

// ---- Encoder ----

class Encoder {
 public:
  explicit Encoder(std::shared_ptr<Stream> w) : w_(std::move(w)) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Each writes one message as one uninterrupted write; the stream's error on failure.
  base::Status EncodeRequest(const Request& r);
  base::Status EncodeResponse(const Response& r);
  base::Status EncodeNotification(const Notification& n);

 private:
  base::Status write(const std::string& bytes);

  std::shared_ptr<Stream> w_;
  std::mutex mu_;
};

// The bytes of one message, as the Encoder writes them (tests, the fuzz target).
std::string EncodeMessage(const Message& m);
// The bytes of one value by the same rules.
std::string EncodeValue(const Value& v);

// ---- Decoder ----

// How much one message may hold. A peer that sends more is cut off with a codec error, so it cannot make
// the server allocate without bound.
struct DecodeLimits {
  size_t max_message_bytes = 1u << 20;  // bytes of one message still being read
  size_t max_elements = 16384;          // entries of one array or map
  size_t max_text = 1u << 20;           // bytes of one text, byte string or extension
  size_t max_depth = 32;                // nesting of arrays and maps
};

class Decoder {
 public:
  explicit Decoder(std::shared_ptr<Stream> r, DecodeLimits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads exactly one message. A recoverable protocol error (Is(ErrRecoverable)) leaves the stream at the
  // next message; any other error (the codec's, ErrEOF, ErrClosed) means nothing more can be read.
  Result<Message> Decode();

  // Reads one MessagePack value (what Decode builds on).
  Result<Value> ReadValue();

 private:
  struct Impl;
  std::shared_ptr<Stream> r_;
  std::unique_ptr<Impl> impl_;
};

// The shape checks of Decode on a value already read (one file per kind: request.cpp, response.cpp,
// notification.cpp).
Result<Message> MessageFromValue(const Value& v);
Result<Message> decodeRequest(const ValueList& a);
Result<Message> decodeResponse(const ValueList& a);
Result<Message> decodeNotification(const ValueList& a);

}  // namespace vaxo::datacollectors::arduinounoq
