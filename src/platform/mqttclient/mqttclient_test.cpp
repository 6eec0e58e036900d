#include "platform/mqttclient/mqttclient.h"

#include <gtest/gtest.h>

namespace vaxo::platform::mqttclient {
namespace {

TEST(TopicMatches, FollowsTheMqttRules) {
  struct {
    const char* filter;
    const char* topic;
    bool want;
  } cases[] = {
      {"site/+/telemetry", "site/dev9/telemetry", true},
      {"site/+/telemetry", "site/dev9/x/telemetry", false},
      {"site/+/telemetry", "site//telemetry", true},  // an empty level is a level
      {"site/+", "site", false},
      {"site/+", "site/", true},
      {"site/#", "site", true},  // "#" takes the parent level too
      {"site/#", "site/a/b/c", true},
      {"site/#", "sites/a", false},
      {"#", "a/b", true},
      {"#", "$SYS/broker", false},  // wildcards in the first level skip "$" topics
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"a/b", "a/b", true},
      {"a/b", "a/b/", false},
      {"a/b", "a", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, TopicMatches(c.filter, c.topic)) << c.filter << " ~ " << c.topic;
  }
}

TEST(LibraryScheme, NamesTlsOverTcpAsTheLibraryDoes) {
  EXPECT_EQ("ssl", LibraryScheme("tcps"));
  EXPECT_EQ("wss", LibraryScheme("wss"));
  EXPECT_EQ("tcp", LibraryScheme("tcp"));
}

TEST(CheckKeyPair, ReportsWhatIsWrong) {
  auto st = CheckKeyPair("/nonexistent/c.pem", "/nonexistent/k.pem");
  ASSERT_FALSE(st);
  EXPECT_NE(std::string::npos, st.error().Text().find("/nonexistent/c.pem")) << st.error().Text();
  EXPECT_FALSE(CountCertificates("/nonexistent/ca.pem"));
}

}  // namespace
}  // namespace vaxo::platform::mqttclient
