// Reading SenseCAP events: both key forms, the kinds each field takes and refuses, the first JSON value
// only, and the event as a session keeps it.
#include <gtest/gtest.h>

#include "datacollectors/sensecap/events.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::sensecap {
namespace {

namespace timefmt = platform::timefmt;

// The two bodies carry the same event in different spellings: the camel one has text for
// applicationID and fCnt, padded base64 and a +02:00 time, the snake one has a number there, text
// for f_port and dr, unpadded base64 and a UTC time. One set of expectations then holds for both.
TEST(SenseCapEventsTest, BothKeyFormsDecodeTheSame) {
  const std::string camel = R"({"applicationID":"7","applicationName":"farm","deviceName":"sc-1",
      "devEUI":"AQIDBAUGBwg=","devAddr":"AAEC","fPort":2,"fCnt":"41","dr":5,"adr":true,"data":"AQ==",
      "objectJSON":"{\"x\":1}","tags":{"site":"north"},"confirmedUplink":false,"deviceProfileID":"p",
      "deviceProfileName":"pn","rxInfo":[{"rssi":-80,"loRaSNR":9.5}],"txInfo":{"frequency":868100000},
      "publishedAt":"2024-05-01T12:20:30.5+02:00","someFutureField":{"a":[1]}})";
  const std::string snake = R"({"application_id":7,"application_name":"farm","device_name":"sc-1",
      "dev_eui":"AQIDBAUGBwg","dev_addr":"AAEC","f_port":"2","f_cnt":41,"dr":"5","adr":true,"data":"AQ",
      "object_json":"{\"x\":1}","tags":{"site":"north"},"confirmed_uplink":false,"device_profile_id":"p",
      "device_profile_name":"pn","rx_info":[{"rssi":-80,"loRaSNR":9.5}],"tx_info":{"frequency":868100000},
      "published_at":"2024-05-01T10:20:30.5Z"})";
  for (const std::string& body : {camel, snake}) {
    UplinkEvent e;
    ASSERT_TRUE(unmarshal(body, &e)) << body;
    EXPECT_EQ(e.ApplicationID, 7u);
    EXPECT_EQ(e.DeviceName, "sc-1");
    // "AQIDBAUGBwg=" is the eight bytes 01 to 08, and HexOf writes two lower-case digits for each.
    EXPECT_EQ(HexOf(e.DevEUI), "0102030405060708");
    EXPECT_EQ(HexOf(e.DevAddr), "000102");
    EXPECT_EQ(e.FPort, 2u);
    EXPECT_EQ(e.FCnt, 41u);
    EXPECT_EQ(e.ObjectJSON, R"({"x":1})");
    ASSERT_TRUE(e.PublishedAt);
    // 12:20:30.5 at +02:00 is 10:20:30.5 in UTC, and the half second is 500000000 nanoseconds.
    EXPECT_EQ(*e.PublishedAt, timefmt::DateUTC(2024, 5, 1, 10, 20, 30, 500000000));
    // The kept text does not depend on the input form: it has snake keys, numbers as numbers and
    // padded base64 ("AQ" comes back as "AQ=="). The false confirmedUplink is left out as a
    // default, the unknown key is gone, and the keys inside rx_info come out sorted.
    EXPECT_EQ(RawDataJSON(e),
              R"({"application_id":7,"application_name":"farm","device_name":"sc-1","dev_eui":"AQIDBAUGBwg=",)"
              R"("rx_info":[{"loRaSNR":9.5,"rssi":-80}],"tx_info":{"frequency":868100000},"adr":true,"dr":5,)"
              R"("f_cnt":41,"f_port":2,"data":"AQ==","object_json":"{\"x\":1}","tags":{"site":"north"},)"
              R"("dev_addr":"AAEC","published_at":{"seconds":1714558830,"nanos":500000000},)"
              R"("device_profile_id":"p","device_profile_name":"pn"})");
  }
}

// Each row is one body and the text its error must contain. Where the two spellings differ, the
// error names the key as the body wrote it, so fPort and f_cnt both appear below.
TEST(SenseCapEventsTest, KindsAcceptedAndRefused) {
  struct Case {
    std::string body;
    std::string error;  // empty: decodes
  } cases[] = {
      // Integers: numbers or decimal text, whole and in range.
      {R"({"applicationID":18446744073709551615})", ""},
      {R"({"applicationID":"18446744073709551615"})", ""},
      {R"({"applicationID":2.0,"fPort":1e2})", ""},
      {R"({"applicationID":"18446744073709551616"})", "invalid value for uint64 field applicationID"},
      {R"({"applicationID":-1})", "invalid value for uint64 field applicationID: -1"},
      {R"({"applicationID":1.5})", "invalid value for uint64 field applicationID: 1.5"},
      {R"({"applicationID":" 7"})", "invalid value for uint64 field applicationID"},
      {R"({"fPort":4294967296})", "invalid value for uint32 field fPort"},
      {R"({"f_cnt":true})", "invalid value for uint32 field f_cnt: true"},
      // Bytes: base64, standard or URL-safe, padding optional.
      {R"({"devEUI":"-_8"})", ""},
      {R"({"devEUI":"zz!="})", "invalid value for bytes field devEUI"},
      {R"({"devEUI":"A"})", "invalid value for bytes field devEUI"},
      {R"({"devEUI":"+-AA"})", "invalid value for bytes field devEUI"},
      {R"({"dev_eui":5})", "invalid value for bytes field dev_eui: 5"},
      // Texts, flags, lists and objects.
      {R"({"deviceName":5})", "invalid value for string field deviceName: 5"},
      {R"({"objectJSON":{"data":{}}})", "invalid value for string field objectJSON: object"},
      {R"({"adr":"true"})", "invalid value for bool field adr"},
      {R"({"rxInfo":{"rssi":-80}})", "invalid value for repeated message field rxInfo: object"},
      {R"({"rxInfo":[{"rssi":1},2]})", "invalid value for message field rxInfo[1]: 2"},
      {R"({"txInfo":[]})", "invalid value for message field txInfo: array"},
      {R"({"tags":{"a":1}})", "invalid value for string field tags[a]: 1"},
      // The publication time: RFC 3339 text.
      {R"({"publishedAt":"yesterday"})", "invalid value for Timestamp field publishedAt"},
      {R"({"publishedAt":1714558830})", "invalid value for Timestamp field publishedAt"},
      // null keeps the default; unknown keys are ignored whatever they hold.
      {R"({"deviceName":null,"rxInfo":null,"publishedAt":null,"extra":[{"deep":[1,2]}]})", ""},
      // One value per field, under either name.
      {R"({"deviceName":"a","device_name":"b"})", "duplicate field device_name"},
      // The body is one object; only the first value counts.
      {R"({"deviceName":"a"} and then some)", ""},
      {R"([{"deviceName":"a"}])", "invalid event: expected a JSON object, got array"},
      {"", "invalid JSON"},
      {R"({"deviceName":"a",})", "invalid JSON"},
      {std::string(200, '[') + std::string(200, ']'), "nesting deeper than"},
  };
  for (const auto& c : cases) {
    // A new event for each row keeps a field decoded by one row from showing up in the next.
    UplinkEvent e;
    auto st = unmarshal(c.body, &e);
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so st.error() is not read on a
      // success.
      EXPECT_TRUE(st) << c.body << ": " << st.error().Text();
    } else {
      // This has to be an ASSERT, because the next line reads the error, which exists only when
      // the decoding failed.
      ASSERT_FALSE(st) << c.body;
      // A search for a part of the text lets a message say more than the row spells out, such as
      // the offending value or the parser's reason.
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << c.body << ": " << st.error().Text();
    }
  }
  // A join has no frame port: the key is one it does not define, so it is ignored.
  JoinEvent j;
  // The same "fPort":"x" would fail as a uint32 field of an uplink. The zero time is a valid RFC
  // 3339 text, so it must decode as a time that is present and not as a missing one.
  ASSERT_TRUE(unmarshal(R"({"deviceName":"j1","devEUI":"CQ==","fPort":"x","dr":3,"publishedAt":"0001-01-01T00:00:00Z"})", &j));
  EXPECT_EQ(j.DeviceName, "j1");
  EXPECT_EQ(j.DR, 3u);
  ASSERT_TRUE(j.PublishedAt);
  EXPECT_TRUE(j.PublishedAt->IsZero());
  // -62135596800 is the count of seconds from 1970 back to the start of year 1. The nanoseconds
  // are 0 and are therefore left out, while published_at itself stays because the time is present.
  EXPECT_EQ(RawDataJSON(j), R"({"device_name":"j1","dev_eui":"CQ==","dr":3,"published_at":{"seconds":-62135596800}})");
  // "%" belongs to neither base64 alphabet, so a join checks its bytes fields as an uplink does.
  EXPECT_FALSE(unmarshal(R"({"devAddr":"%%"})", &j));
}

TEST(SenseCapEventsTest, MeasurementTable) {
  // The identifiers 4097 to 4152 are 56 numbers, of which 4114, 4132 and 4149 have no entry; the
  // 53 left and 5100 make 54. An entry added or lost by accident changes this count.
  EXPECT_EQ(measurementNames.size(), 54u);
  struct Case {
    int64_t id;
    const char* name;
  } cases[] = {
      {4097, "temperature"},
      {4112, "soil_temperature_vwc_ec_sensor)"},
      {4117, "liguid_level"},
      {4123, "water_eletrical_conductivity"},
      {4150, "accelerometerx"},
      {4151, "accelerometery"},
      {4152, "accelerometerz"},
      {5100, "switch"},
      {4114, "4114"},
      {4132, "4132"},
      {-3, "-3"},
  };
  // The rows 4114, 4132 and -3 are not in the table and must come back as their own digits.
  for (const auto& c : cases) EXPECT_EQ(MeasurementName(c.id), c.name) << c.id;
}

}  // namespace
}  // namespace vaxo::datacollectors::sensecap
