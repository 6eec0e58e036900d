// Liveness, the news feed relay and the shutdown route.

#include <atomic>

#include "platform/json/writer.h"
#include "rlog/rlog.h"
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
  const std::shared_ptr<const Peers> peers = CurrentPeers();
  const size_t users = peers->users_count ? peers->users_count() : 0;
  return http::JSON(200, [users](platform::json::Writer& w) {
    w.BeginObject()
        .Member("ServerStatus", true)
        .Member("Build", version::kBuildNumber)
        .Member("UsersCount", users)
        .EndObject();
  });
}

http::Response RelayFeed(const std::vector<std::string>& feeds, const decltype(Peers::fetch)& fetch) {
  int status = 500;
  for (const std::string& url : feeds) {
    auto r = fetch ? fetch(url) : base::Result<FetchedPage>(base::Fail("no feed fetcher"));
    if (!r) {
      rlog::Trace(7, "webm.rssFeed", "{}", r.error());
      break;
    }
    if (r->status >= 200 && r->status <= 299) return http::Blob(r->status, "application/xml", std::move(r->body));
    status = r->status;
  }
  return http::Text(status, "No Live Feed");
}

http::Response rssFeed(http::Request&) { return RelayFeed(NewsFeeds(), CurrentPeers()->fetch); }

http::Response shutdown(http::Request&) {
  // The program ends the way a terminate signal ends it: the stop sequence (which waits for this answer to
  // go out) and then status 1.
  static std::atomic<bool> under_way{false};
  if (!under_way.exchange(true)) utils::RequestExit(1);
  return http::NoContent(204);
}

}  // namespace vaxo::webm
