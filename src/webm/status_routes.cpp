// Liveness, the news feed relay and the shutdown route.

#include <atomic>

#include "httpclient/httpclient.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "users/users.h"
#include "utils/fatal.h"
#include "version/version.h"
#include "webm/internal.h"

namespace vaxo::webm {

const std::vector<std::string>& NewsFeeds() {
  // No product news feed is configured in this build: the relay answers "No Live Feed" rather than
  // fetch an address nobody here can vouch for.
  static const std::vector<std::string> feeds;
  return feeds;
}

http::Response isalive(http::Request&) {
  return http::JSON(200, [](platform::json::Writer& w) {
    w.BeginObject()
        .Member("ServerStatus", true)
        .Member("Build", version::kBuildNumber)
        .Member("UsersCount", users::UserList()->size())
        .EndObject();
  });
}

http::Response RelayFeed(const std::vector<std::string>& feeds) {
  int status = 500;
  for (const std::string& url : feeds) {
    auto r = httpclient::SendRequest(url, "GET", {}, {});
    if (!r) {
      rlog::Trace(7, "webm.rssFeed", "{}", r.error());
      break;
    }
    if (r->StatusCode >= 200 && r->StatusCode <= 299) {
      return http::Blob(r->StatusCode, "application/xml", std::move(r->Body));
    }
    status = r->StatusCode;
  }
  return http::Text(status, "No Live Feed");
}

http::Response rssFeed(http::Request&) { return RelayFeed(NewsFeeds()); }

http::Response shutdown(http::Request&) {
  // The program ends the way a terminate signal ends it: the stop sequence (which waits for this answer to
  // go out) and then status 1.
  static std::atomic<bool> under_way{false};
  if (!under_way.exchange(true)) utils::RequestExit(1);
  return http::NoContent(204);
}

}  // namespace vaxo::webm
