/*
 * Checks the MessagePack-RPC codec against literal bytes and exact error texts, along with the
 * helpers that read RPC errors and convert integers. Decoder tests feed byte strings through an
 * in-memory stream, often with a good message after the bad one. That second message shows which
 * kind of failure occurred: a complete value of the wrong shape is recoverable and decoding goes
 * on, while a broken or oversized encoding ends the stream for good.
 */
#include <gtest/gtest.h>

#include "datacollectors/arduinounoq/messages.h"
#include "datacollectors/arduinounoq/test_support.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::arduinounoq {
namespace {

using testing::BytesStream;

Value L(ValueList l) { return Value(std::move(l)); }
Value I(int64_t i) { return Value(i); }
Value U(uint64_t u) { return Value(u); }

Decoder DecoderOver(std::string bytes, DecodeLimits limits = {}) {
  return Decoder(std::make_shared<BytesStream>(std::move(bytes)), limits);
}

// The type names in the errors are those of the value as decoded, not as built here. I(5) is
// encoded as a plain positive integer and reported as uint64, while I(-1) comes back as int64.
TEST(DecodeTest, ShapeTable) {
  struct Case {
    const char* name;
    Value wire;
    const char* error;  // nullptr: decodes
  };
  base::ValueMap top{{"a", I(1)}};
  // Message ids must fit 32 unsigned bits, so the cases sit on both edges: 0 and 4294967295
  // decode, -1 and 4294967296 are refused. The kind must be an integer too: 2.0 is refused
  // although it equals the notification kind 2.
  const Case cases[] = {
      {"notification, nil params", L({I(2), Value("m"), Value()}), nullptr},
      {"request, text params", L({I(0), I(1), Value("m"), Value("p")}), "params must be array, got string"},
      {"notification of two", L({I(2), Value("m")}), "notification array length must be 3, got 2"},
      {"request of five", L({I(0), I(1), Value("m"), L({}), I(0)}), "request array length must be 4, got 5"},
      {"response of three", L({I(1), I(1), Value()}), "response array length must be 4, got 3"},
      {"id -1", L({I(0), I(-1), Value("m"), L({})}), "invalid request msgid: -1 (int64)"},
      {"id 2^32", L({I(0), U(4294967296), Value("m"), L({})}), "invalid request msgid: 4294967296 (uint64)"},
      {"id as text", L({I(0), Value("7"), Value("m"), L({})}), "invalid request msgid: 7 (string)"},
      {"response id 2^32", L({I(1), U(4294967296), Value(), Value()}),
       "invalid response msgid: 4294967296 (uint64)"},
      {"id 0", L({I(0), I(0), Value("m"), L({})}), nullptr},
      {"id 2^32-1", L({I(0), U(4294967295), Value("m"), L({})}), nullptr},
      {"kind 3", L({I(3), I(1)}), "unknown message type: 3"},
      {"kind as text", L({Value("x"), I(1)}), "invalid message type: x (string)"},
      {"kind 2.0", L({Value(2.0), Value("m"), L({})}), "invalid message type: 2 (float64)"},
      {"kind above int64", L({U(9223372036854775808ULL)}), "invalid message type: 9223372036854775808 (uint64)"},
      {"empty array", L({}), "empty message array"},
      {"top-level number", I(5), "expected array, got uint64"},
      {"top-level map", Value(top), "expected array, got map[string]interface {}"},
      {"method as bytes", L({I(0), I(1), Value(base::Bytes{'m'}), L({})}), "request method must be string, got []uint8"},
      {"notification method a number", L({I(2), I(5), L({})}), "notification method must be string, got uint64"},
  };
  for (const Case& c : cases) {
    // Each bad message is followed by a good one: the stream stays in step.
    auto dec = DecoderOver(EncodeValue(c.wire) + EncodeMessage(Notification{"next", {}}));
    auto m = dec.Decode();
    if (c.error == nullptr) {
      // The error is read only if the check fails, because the text after a gtest macro is
      // evaluated only then.
      EXPECT_TRUE(m) << c.name << ": " << m.error().Text();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Text(), c.error) << c.name;
      EXPECT_TRUE(m.error().Is(ErrRecoverable)) << c.name;
    }
    auto next = dec.Decode();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(std::get<Notification>(*next).Method, "next") << c.name;
    // A clean end here shows that the two decodes took exactly the bytes of their own messages, no
    // more and no fewer.
    EXPECT_TRUE(dec.Decode().error().Is(ErrEOF)) << c.name;
  }
}

TEST(DecodeTest, FieldsAsRead) {
  // A response carries its error before its result, so [1, 7, nil, 5] must give a null Error and
  // the Result 5; swapped fields would show here.
  auto dec = DecoderOver(EncodeValue(L({I(1), I(7), Value(), I(5)})) +
                         EncodeValue(L({I(0), U(4294967295), Value("sum"), L({I(-3), Value(1.5), Value("t")})})) +
                         EncodeValue(L({I(2), Value("n"), Value()})));
  auto resp = std::get<Response>(*dec.Decode());
  EXPECT_EQ(resp.MsgID, 7u);
  EXPECT_TRUE(resp.Error.IsNull());
  EXPECT_EQ(platform::text::V(resp.Result), "5");
  auto req = std::get<Request>(*dec.Decode());
  EXPECT_EQ(req.MsgID, 4294967295u);
  EXPECT_EQ(req.Method, "sum");
  EXPECT_EQ(platform::text::V(Value(req.Params)), "[-3 1.5 t]");
  auto n = std::get<Notification>(*dec.Decode());
  // Nil params are read as an empty list, so a handler needs no separate case for them.
  EXPECT_TRUE(n.Params.empty());
}

TEST(DecodeTest, CodecFailuresEndTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
    DecodeLimits limits;
    const char* contains;
  };
  const std::string notification = EncodeMessage(Notification{"m", {}});
  // The lengths are given explicitly because a string built from a bare literal would stop at the
  // first zero byte, as in the unknown extension. The depth case nests 40 one-element arrays
  // (0x91) around an empty one (0x90).
  const Case cases[] = {
      // [2, "m", [{1: 2}]]: an integer map key, one level down.
      {"integer map key", std::string("\x93\x02\xa1m\x91\x81\x01\x02", 8), {}, "msgpack: invalid map key"},
      {"boolean map key", std::string("\x81\xc3\x01", 3), {}, "msgpack: invalid map key"},
      {"never-used byte", std::string("\xc1", 1), {}, "msgpack:"},
      {"cut short", notification.substr(0, notification.size() - 1), {}, "unexpected EOF"},
      // An array that claims 2^32-1 entries is refused at its header, before anything is allocated.
      {"huge array header", std::string("\xdd\xff\xff\xff\xff", 5), {}, "msgpack:"},
      {"too deep", std::string(40, '\x91') + '\x90', {}, "msgpack:"},
      {"longer than allowed", EncodeValue(Value(std::string(100, 'x'))), {.max_message_bytes = 64}, "longer than 64"},
      // Many small elements: the bytes of the value so far count, not what the unpacker still holds.
      {"long array", EncodeValue(Value(ValueList(100, Value(1)))), {.max_message_bytes = 64}, "longer than 64"},
      {"unknown extension", std::string("\xd4\x05\x00", 3), {}, "unsupported extension"},
  };
  for (const Case& c : cases) {
    // The cut message lacks only its last byte, the empty params array. If the good notification
    // followed, its first bytes would be taken as those params and the end of input would not be
    // met where the case wants it.
    const bool cut = std::string(c.name) == "cut short";  // nothing may follow the cut
    auto dec = DecoderOver(c.bytes + (cut ? "" : notification), c.limits);
    auto m = dec.Decode();
    ASSERT_FALSE(m) << c.name;
    EXPECT_FALSE(m.error().Is(ErrRecoverable)) << c.name;
    EXPECT_TRUE(m.error().Contains(c.contains)) << c.name << ": " << m.error().Text();
    // Except in the cut case, a valid notification is still waiting in the stream, so this failure
    // comes from the decoder refusing to go on, not from a lack of input.
    EXPECT_FALSE(dec.Decode()) << c.name;  // nothing more is read
  }
  auto eof = DecoderOver("").Decode();
  // No bytes at all is an ordinary end of stream, unlike the "unexpected EOF" of a message cut in
  // the middle.
  EXPECT_TRUE(eof.error().Is(ErrEOF));
}

// Keys that are binary or nil are accepted and become text, nil as the empty text. The literals
// are split after \xa1 and \x01 because a hex escape would otherwise swallow the letter that
// follows it.
TEST(DecodeTest, MapKeysAndValueKinds) {
  // {"a": 1, bin "b": 2, nil: 3} and a timestamp.
  std::string bytes("\x92\x83\xa1" "a\x01\xc4\x01" "b\x02\xc0\x03\xd6\xff\x00\x00\x00\x10", 17);
  auto v = DecoderOver(bytes).ReadValue();
  ASSERT_TRUE(v) << v.error().Text();
  const ValueList& l = *v->IfList();
  EXPECT_EQ(platform::text::V(l[0]), "map[:3 a:1 b:2]");
  ASSERT_TRUE(l[1].IsTime());
  // The extension d6 ff is a timestamp of four bytes holding whole seconds: 0x00000010 is 16.
  EXPECT_EQ(l[1].AsTime().UnixSec(), 16);
}

// Integers take the shortest form whatever their C++ width: 5 is one byte, 200 is cc c8, 300 is cd
// 01 2c and -1 is ff. A float is not shortened to an integer even when it is whole, so 2.0 keeps
// its nine bytes and its kind.
TEST(EncodeTest, Bytes) {
  struct Case {
    const char* name;
    Message m;
    std::string bytes;
  };
  const Case cases[] = {
      {"id 5, empty params", Request{5, "m", {}}, std::string("\x94\x00\x05\xa1m\x90", 6)},
      {"id 300", Request{300, "m", {}}, std::string("\x94\x00\xcd\x01\x2c\xa1m\x90", 8)},
      {"id 2^32-1", Request{4294967295u, "m", {}}, std::string("\x94\x00\xce\xff\xff\xff\xff\xa1m\x90", 10)},
      {"64-bit small integers in params", Notification{"m", {I(5), I(-1), U(200)}},
       std::string("\x93\x02\xa1m\x93\x05\xff\xcc\xc8", 9)},
      {"a whole float stays a float64", Notification{"m", {Value(2.0)}},
       std::string("\x93\x02\xa1m\x91\xcb\x40\x00\x00\x00\x00\x00\x00\x00", 14)},
      {"response, nil error and result", Response{1, Value(), Value()}, std::string("\x94\x01\x01\xc0\xc0", 5)},
      {"error element", Response{2, L({I(2), Value("x")}), Value()},
       std::string("\x94\x01\x02\x92\x02\xa1x\xc0", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeMessage(c.m), c.bytes) << c.name;

  // Whatever is encoded decodes to the same message.
  auto dec = DecoderOver(EncodeMessage(Request{9, "r", {Value(base::ValueMap{{"k", L({Value(true), Value(0.25)})}})}}));
  auto back = std::get<Request>(*dec.Decode());
  EXPECT_EQ(platform::text::V(Value(back.Params)), "[map[k:[true 0.25]]]");
}

TEST(RPCErrorTest, Table) {
  struct Case {
    const char* name;
    Value data;
    const char* text;
    int64_t code;
    bool ok;
    const char* message;
  };
  // A list of two gives "rpc error [first]: second"; other data is printed whole after "rpc error:
  // ". The code counts only when the first of two elements is an integer, signed or not. The
  // message is the second element if that is text, otherwise the whole data, so [3, 9] has code 3
  // and message "[3 9]".
  const Case cases[] = {
      {"code and text", L({I(5), Value("busy")}), "rpc error [5]: busy", 5, true, "busy"},
      {"bare text", Value("oops"), "rpc error: oops", 0, false, "oops"},
      {"one element", L({I(5)}), "rpc error: [5]", 0, false, "[5]"},
      {"two texts", L({Value("x"), Value("y")}), "rpc error [x]: y", 0, false, "y"},
      {"unsigned code", L({U(4), Value("connection closed")}), "rpc error [4]: connection closed", 4, true,
       "connection closed"},
      {"second not text", L({I(3), I(9)}), "rpc error [3]: 9", 3, true, "[3 9]"},
  };
  for (const Case& c : cases) {
    RPCError e{c.data};
    EXPECT_EQ(e.Error(), c.text) << c.name;
    auto [code, ok] = e.Code();
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(e.Message(), c.message) << c.name;
  }
}

// The flag tells whether the value is an integer that fits the target, and a refused value comes
// with 0, so 0 alone says nothing. 2^63 is one above the largest int64 and fits only uint64, -1
// fits only int64. Floats are refused even when whole, as are digits in a text.
TEST(IntegerConversionTest, Table) {
  struct Case {
    const char* name;
    Value v;
    std::pair<int64_t, bool> i64;
    std::pair<uint64_t, bool> u64;
  };
  const Case cases[] = {
      {"uint64 2^63", U(9223372036854775808ULL), {0, false}, {9223372036854775808ULL, true}},
      {"uint64 2^63-1", U(9223372036854775807ULL), {9223372036854775807LL, true}, {9223372036854775807ULL, true}},
      {"int8 -1", Value(int8_t{-1}), {-1, true}, {0, false}},
      {"int16 7", Value(int16_t{7}), {7, true}, {7, true}},
      {"float 2.0", Value(2.0), {0, false}, {0, false}},
      {"text", Value("1"), {0, false}, {0, false}},
      {"nil", Value(), {0, false}, {0, false}},
      {"bool", Value(true), {0, false}, {0, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToInt64(c.v), c.i64) << c.name;
    EXPECT_EQ(ToUint64(c.v), c.u64) << c.name;
  }
}

}  // namespace
}  // namespace vaxo::datacollectors::arduinounoq
