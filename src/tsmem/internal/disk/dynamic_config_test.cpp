/*
 * Checks how retention is resolved for a source and how updates are applied, using a fresh
 * DynamicConfig in each test. The first test fills both tables, compares a list of source names,
 * then adds one more pattern to the same object. The second sends a refused update, then an
 * accepted one, and reads the outcome through Snapshot, so its later checks depend on the earlier
 * steps.
 */
#include "tsmem/internal/disk/dynamic_config.h"

#include <gtest/gtest.h>

namespace vaxo::tsmem::internal::disk {
namespace {

constexpr auto kDay = base::Duration::Hours(24);

TEST(Retention, ExactSourceThenLongestPatternThenDefault) {
  DynamicConfig c;
  c.SetRetentionForSource("boiler1", kDay * 10);
  c.SetRetentionForPrefix("boiler*", kDay * 5);
  c.SetRetentionForPrefix("b", kDay * 3);
  c.SetRetentionForPrefix("boil", kDay * 4);
  c.SetRetentionForPrefix("", kDay * 1);
  c.SetRetentionForPrefix("p*mp", kDay * 2);  // the inner asterisk is an ordinary character
  // The 30 days expected for "pump" equal the default 720 hours, so that row shows that neither
  // the empty pattern nor "p*mp" matched.
  struct Case {
    const char* source;
    base::Duration want;
  } cases[] = {
      {"boiler1", kDay * 10}, {"boiler2", kDay * 5}, {"boiler", kDay * 5}, {"boil", kDay * 4},
      {"bath", kDay * 3},     {"pump", kDay * 30},   {"p*mp1", kDay * 2},
  };
  for (const auto& c2 : cases) EXPECT_EQ(c.RetentionFor(c2.source), c2.want) << c2.source;

  // This pattern has length 1 and "boiler*" has length 7, so it changes the answer for "pump" but
  // not for "boiler2".
  c.SetRetentionForPrefix("*", kDay * 7);
  EXPECT_EQ(c.RetentionFor("pump"), kDay * 7) << "a lone asterisk beats the default";
  EXPECT_EQ(c.RetentionFor("boiler2"), kDay * 5) << "but not a longer pattern";
  base::Duration d;
  // The 5 days for "boiler2" come from a pattern, which the exact lookup does not consult.
  EXPECT_FALSE(c.RetentionForSource("boiler2", &d));
  ASSERT_TRUE(c.RetentionForSource("boiler1", &d));
  EXPECT_EQ(d, kDay * 10);
}

TEST(Update, ClearsThenAddsAndRefusesWhole) {
  DynamicConfig c;
  c.SetRetentionForSource("a", kDay);
  c.SetRetentionForPrefix("x*", kDay);

  config::DiskConfigUpdate bad;
  bad.FlushInterval = base::Duration::Milliseconds(250);
  // Paired with an acceptable flush interval, so the check below would catch a setter that ran
  // before validation had finished.
  bad.SyncRecordCount = 0;
  ASSERT_FALSE(c.ApplyUpdate(&bad));
  EXPECT_EQ(c.FlushInterval(), base::Duration::Milliseconds(100)) << "a refused update changes nothing";

  config::DiskConfigUpdate u;
  u.FlushInterval = base::Duration::Milliseconds(250);
  u.CompressionEnabled = false;
  u.ClearRetentionOverrides = true;
  u.RetentionByPrefix["boiler*"] = kDay * 5;
  ASSERT_TRUE(c.ApplyUpdate(&u));
  ASSERT_TRUE(c.ApplyUpdate(nullptr));
  config::DiskRuntimeConfig s = c.Snapshot();
  EXPECT_EQ(s.FlushInterval.Plain(), base::Duration::Milliseconds(250));
  EXPECT_EQ(s.SyncInterval.Plain(), base::Duration::Milliseconds(500));
  EXPECT_EQ(s.SyncRecordCount, 500);
  EXPECT_EQ(s.JitterWindow.Plain(), base::Duration::Seconds(5));
  EXPECT_FALSE(s.CompressionEnabled);
  EXPECT_EQ(s.CompressionAge.Plain(), base::Duration::Hours(2));
  EXPECT_EQ(s.RetentionDefault.Plain(), base::Duration::Hours(720));
  EXPECT_TRUE(s.RetentionBySource.empty());
  ASSERT_EQ(s.RetentionByPrefix.size(), 1u);
  EXPECT_EQ(s.RetentionByPrefix.begin()->first, "boiler*");

  s.RetentionByPrefix.clear();  // the snapshot is a copy
  c.ClearRetentionOverrides();
  EXPECT_EQ(c.RetentionFor("boiler1"), base::Duration::Hours(720));
  auto after = c.Snapshot();
  EXPECT_TRUE(after.RetentionBySource.empty() && after.RetentionByPrefix.empty());
}

}  // namespace
}  // namespace vaxo::tsmem::internal::disk
