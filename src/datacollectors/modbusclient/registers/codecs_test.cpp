/*
 * Checks the register codecs with two tables, one for decoding and one for encoding, run through
 * DecodeValue and EncodeValue. Each row gives a type word, an input, the byte order and the
 * expected result or failure. The eight-byte codecs, the uint8_t encoder and a NaN input are
 * checked by direct calls after the loops, because the tables cannot express them.
 */
#include "datacollectors/modbusclient/registers/codecs.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vaxo::datacollectors::modbusclient::registers {
namespace {

namespace base = platform::base;

struct DecodeCase {
  std::string type;
  Bytes in;
  bool le;
  double want;  // NaN: "invalid data length"
};

TEST(CodecsTest, Decode) {
  const double kFail = std::nan("");
  // The same bytes often appear in both orders to show what reversal does: as bcd, 0C 22 is 12 *
  // 100 + 34 = 1234, and reversed it is 34 * 100 + 12 = 3412.
  const std::vector<DecodeCase> cases = {
      {"word", {0x01, 0x02}, false, 258},
      {"word", {0x01, 0x02}, true, 513},
      {"word", {0xFF, 0xFF}, false, 65535},
      {"short", {0xFF, 0xFF}, false, -1},
      {"short", {0x80, 0x00}, true, 128},
      {"float", {0x41, 0x20, 0x00, 0x00}, false, 10.0},
      {"float", {0x00, 0x00, 0x20, 0x41}, true, 10.0},
      {"bcd", {0x0C, 0x22}, false, 1234},
      {"bcd", {0x0C, 0x22}, true, 3412},
      {"bcd", {0xFF, 0xFF}, false, 25755},
      {"lbcd", {0x00, 0x01, 0x02, 0x03}, false, 10203},
      {"lbcd", {0x00, 0x01, 0x02, 0x03}, true, 3020100},
      {"dword", {0xFF, 0xFF, 0xFF, 0xFE}, false, 4294967294.0},
      {"long", {0xFF, 0xFF, 0xFF, 0xFE}, false, -2},
      {"long", {0xFE, 0xFF, 0xFF, 0xFF}, true, -2},
      {"dword", {0x00, 0x01, 0x00, 0x00, 0x99}, false, 65536},  // a fifth byte is ignored
      {"byte", {0x07, 0x09}, false, 7},                          // the register's high byte
      {"dword", {0x00, 0x01, 0x02}, false, kFail},
      {"word", {0x01}, false, kFail},
      {"float", {}, false, kFail},
      {"byte", {}, false, kFail},
      {"lbcd", {1, 2, 3}, true, kFail},
  };
  for (const auto& c : cases) {
    auto got = DecodeValue(c.type, c.in, c.le);
    // NaN compares unequal to itself, so the marker has to be found with isnan. For the same
    // reason a row cannot expect NaN as a decoded value.
    if (std::isnan(c.want)) {
      ASSERT_FALSE(got) << c.type;
      EXPECT_EQ(got.error().Text(), "invalid data length");
      continue;
    }
    // The assertion ends the test before an empty result is dereferenced. The streamed error text
    // is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(got) << c.type << " " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.type << (c.le ? " le" : "");
  }
  auto dd = BinDecodeDDWord(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, true);
  ASSERT_TRUE(dd);
  EXPECT_EQ(*dd, 0x0807060504030201u);
  // Four bytes would do for a dword, but this codec needs eight.
  EXPECT_FALSE(BinDecodeDDWord(Bytes{1, 2, 3, 4}, false));
  EXPECT_TRUE(std::isnan(*BinDecodeFloat(Bytes{0x7F, 0xC0, 0, 0}, false)));
}

struct EncodeCase {
  std::string type;
  Value in;
  bool le;
  std::optional<Bytes> want;  // nothing: "invalid value type"
};

TEST(CodecsTest, Encode) {
  // Rows worth keeping when conversions change: 300.7 truncates to 300 = 0x012C, -0.5 is refused
  // for a word before truncation could make it 0, "010" is octal 8, and a dword keeps the low four
  // bytes of 0x1122334455.
  const std::vector<EncodeCase> cases = {
      {"bcd", Value(int64_t{1234}), false, Bytes{0x0C, 0x22}},
      {"bcd", Value(int64_t{1234}), true, Bytes{0x22, 0x0C}},
      {"lbcd", Value(10203.0), false, Bytes{0, 1, 2, 3}},
      {"lbcd", Value(10203.0), true, Bytes{3, 2, 1, 0}},
      {"word", Value(300.7), false, Bytes{0x01, 0x2C}},
      {"word", Value(int64_t{-1}), false, std::nullopt},
      {"word", Value(-0.5), false, std::nullopt},
      {"short", Value(int64_t{-1}), false, Bytes{0xFF, 0xFF}},
      {"short", Value("-2"), false, Bytes{0xFF, 0xFE}},
      {"word", Value("0x10"), false, Bytes{0x00, 0x10}},
      {"word", Value("010"), false, Bytes{0x00, 0x08}},
      {"word", Value("0b101"), false, Bytes{0x00, 0x05}},
      {"word", Value("12.000"), false, Bytes{0x00, 0x0C}},
      {"word", Value("12.5"), false, std::nullopt},
      {"word", Value("-3"), false, std::nullopt},
      {"word", Value("abc"), false, std::nullopt},
      {"word", Value(int64_t{70000}), false, Bytes{0x11, 0x70}},
      {"word", Value(true), false, Bytes{0x00, 0x01}},
      {"word", Value(), false, Bytes{0x00, 0x00}},
      {"word", Value(base::ValueList{}), false, std::nullopt},
      {"word", Value(std::nan("")), false, std::nullopt},
      {"long", Value(int64_t{-2}), true, Bytes{0xFE, 0xFF, 0xFF, 0xFF}},
      {"dword", Value(uint64_t{0x1122334455}), false, Bytes{0x22, 0x33, 0x44, 0x55}},
      {"float", Value(int64_t{10}), false, Bytes{0x41, 0x20, 0x00, 0x00}},
      {"float", Value("10"), true, Bytes{0x00, 0x00, 0x20, 0x41}},
      {"float", Value(false), false, Bytes{0, 0, 0, 0}},
      {"float", Value("ten"), false, std::nullopt},
      {"byte", Value(5.0), false, std::nullopt},
      {"byte", Value(uint64_t{5}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = EncodeValue(c.type, c.in, c.le);
    if (!c.want) {
      ASSERT_FALSE(got) << c.type;
      EXPECT_EQ(got.error().Text(), "invalid value type");
      continue;
    }
    ASSERT_TRUE(got) << c.type << " " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.type << (c.le ? " le" : "");
  }
  EXPECT_EQ(*BinEncodeByte(uint8_t{5}), Bytes{5});
  // The parentheses around the braced list keep the macro from splitting it at its commas.
  EXPECT_EQ(*BinEncodeDDWord(Value(uint64_t{1}), true), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(BinEncodeDDWord(Value(int64_t{-1}), false));
  // BCD digits above 99 do not read back: 25600 keeps only the low 8 bits of its high digit.
  EXPECT_EQ(*BinEncodeBCD2(Value(int64_t{25600}), false), (Bytes{0x00, 0x00}));
  // The eight-byte codec exists, but "ddword" is not a type word, so the call reaches the final
  // error with the word in its text.
  EXPECT_EQ(EncodeValue("ddword", Value(1.0), false).error().Text(), "invalid value type: ddword");
}

}  // namespace
}  // namespace vaxo::datacollectors::modbusclient::registers
