// Test support of the listener collectors (the HTTP data listener and SenseCAP): a fixture with a fresh
// database and device registry, an output queue, one collector of the type under test whose route table
// is served in-process, and the requests and messages the tests look at.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datacollectors/processor/test_datapath.h"
#include "datacollectors/typelist.h"
#include "flags/flags.h"
#include "msg/msg.h"
#include "platform/base/value.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::listener::testing {

// `C` is the collector class (listener::Collector<its controller>) of the type under test.
template <class C>
class ListenerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<MsgChan>(16);
  }
  void TearDown() override {
    taken_.clear();
    while (queue_ && queue_->TryReceive()) {
    }
    collector_.reset();
  }

  // A fresh collector of type `type`, named `name` (left unnamed when empty), that publishes to `queue`
  // and is handed the rest of `deps_`.
  void Make(int type, const std::string& name, std::shared_ptr<MsgChan> queue) {
    CollectorDeps deps = deps_;
    deps.publisher = path_.PublisherOn(std::move(queue));
    collector_ = std::make_shared<C>(deps);
    collector_->Init(type);
    if (!name.empty()) collector_->SetName(name);
  }
  // Builds the collector's route table anew (after an options change, as a start does).
  void Route() {
    router_ = std::make_unique<platform::http::Router>();
    collector_->ControllerObj().configRoutes(*router_);
  }

  // `method` `target` (path and query) with `body` and `headers`, from `remote`, served through the
  // route table.
  platform::http::Response Serve(const std::string& method, const std::string& target, std::string body,
                                 platform::http::Headers headers = {},
                                 const std::string& remote = "127.0.0.1:50312") {
    platform::http::Request req;
    req.method = method;
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.remote_addr = remote;
    platform::http::Response r = router_->Serve(req);
    // A data route answers once its readings are written: standing in for the data path, the fixture
    // takes what was published (kept for Take and Published) and finishes its acknowledgements.
    while (auto m = queue_ && take_published_ ? queue_->TryReceive() : std::nullopt) {
      (*m)->ack.Done();
      taken_.push_back(std::move(*m));
    }
    return platform::http::Resolve(std::move(r));
  }

  // The one message published, taken from the queue (nullptr when none).
  struct Sent {
    msg::MsgPtr m;
  };
  std::unique_ptr<Sent> Take() {
    auto s = std::make_unique<Sent>();
    if (auto m = next()) s->m = std::move(*m);
    EXPECT_FALSE(next().has_value()) << "more than one message";
    return s;
  }
  // The published messages taken from the queue: each one's data map, plus its device as "(device)".
  std::vector<platform::base::ValueMap> Published() {
    std::vector<platform::base::ValueMap> out;
    while (auto m = next()) {
      out.emplace_back((*m)->DataMap.begin(), (*m)->DataMap.end());
      out.back()["(device)"] = platform::base::Value((*m)->GetCtxString(msg::kCtxDeviceID, ""));
      msg::PutMsg(std::move(*m));
    }
    return out;
  }

  // The next message published: one Serve took, or one on the queue.
  std::optional<msg::MsgPtr> next() {
    if (!taken_.empty()) {
      msg::MsgPtr m = std::move(taken_.front());
      taken_.erase(taken_.begin());
      return m;
    }
    return queue_->TryReceive();
  }
  std::vector<msg::MsgPtr> taken_;
  bool take_published_ = true;  // false: Serve leaves the queue alone (a test that keeps it full)

  platform::testing::TempDir tmp_{"listener"};
  std::string dir_ = tmp_.Path();
  // The device registry and the normaliser the collector's readings go through.
  datacollectors::processor::testing::TestDataPath path_;
  std::shared_ptr<MsgChan> queue_;
  CollectorDeps deps_;  // what Make hands the collector besides its publisher
  std::shared_ptr<C> collector_;
  std::unique_ptr<platform::http::Router> router_;
};

}  // namespace vaxo::datacollectors::listener::testing
