/*
 * Compares the queue texts, test file names and list text with exact strings; it opens no files
 * and uses a fixed time, so the clock plays no part.
 */
#include "notifications/data/data.h"

#include <gtest/gtest.h>

namespace vaxo::notifications::data {
namespace {

using platform::base::Time;

TEST(Data, EmailAndSMSFormsDifferOnlyInEscapingNewlineAndReportData) {
  Notification n{.ToList = {"a@x", "b@x"}, .Payload = "level <high> & rising", .TriggerName = "Tank", .ReportData = "| a |"};
  EXPECT_EQ(EncodeEmail(n),
            "{\"ToList\":[\"a@x\",\"b@x\"],\"Payload\":\"level <high> & rising\",\"TriggerName\":\"Tank\",\"ReportData\":\"| a |\"}\n");
  // EncodeSMS writes ReportData as it is given, so the test clears it itself.
  n.ReportData.clear();
  EXPECT_EQ(EncodeSMS(n),
            "{\"ToList\":[\"a@x\",\"b@x\"],\"Payload\":\"level \\u003chigh\\u003e \\u0026 rising\",\"TriggerName\":\"Tank\",\"ReportData\":\"\"}");
  for (const auto& text : {EncodeEmail(n), EncodeSMS(n)}) {
    auto back = Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ToList, n.ToList);
    EXPECT_EQ(back->Payload, n.Payload);
  }
  EXPECT_FALSE(Decode("not json"));
}

TEST(Data, TestFileNames) {
  // UTC keeps the expected names independent of the machine's time zone.
  const Time at = Time::Unix(1772737449, 0).UTC();  // 2026-03-05 19:04:09 UTC
  struct Case {
    std::string subject, ext, want;
  };
  // The cases cover a blank, a plain word, no quotes at all, and path separators inside the
  // quotes.
  for (const auto& c : std::vector<Case>{
           {"Trellivox VAXO Notification: 'Tank level' triggered", ".html", "Tank_level2026_03_05_19_04_09.html"},
           {"Trellivox VAXO Report for 'Daily'", ".html", "Daily2026_03_05_19_04_09.html"},
           {"no quotes here", ".txt", "2026_03_05_19_04_09.txt"},
           {"Trellivox Notification: '../../etc/x' triggered", ".txt", ".._.._etc_x2026_03_05_19_04_09.txt"},
       }) {
    EXPECT_EQ(TestFileName(c.subject, at, c.ext), c.want) << c.subject;
  }
  EXPECT_EQ(ListText({"a", "b"}), "[a b]");
  EXPECT_EQ(ListText({}), "[]");
}

}  // namespace
}  // namespace vaxo::notifications::data
