// For the tests of producers (collectors, routes, the simulator, the ping monitor): the front of the data
// path as start-up wires it, made by the test itself: a device registry on a database file of its own (in
// a scratch folder), the normaliser over it and a publisher onto a queue the test reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "datacollectors/processor/processor.h"
#include "devicemgr/registry.h"
#include "platform/chan/clock.h"
#include "platform/kvdb/kvdb.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::processor::testing {

class TestDataPath {
 public:
  // Publishes onto `queue` (may be null: every publish fails with "processor: channel is nil"); the
  // registry tells time by `clock` (the system clock when null).
  explicit TestDataPath(std::shared_ptr<MsgChan> queue = nullptr,
                        std::shared_ptr<platform::chan::Clock> clock = nullptr) {
    auto db = platform::kvdb::DB::Open(dir_.Path() + "/devices.dat");
    if (!db) {
      ADD_FAILURE() << "opening the registry's database: " << db.error().Text();
    } else {
      db_ = *db;
      if (auto st = registry_.Open({.db = db_, .clock = std::move(clock)}); !st) {
        ADD_FAILURE() << "opening the registry: " << st.error().Text();
      }
    }
    publisher_ = std::make_shared<Publisher>(normaliser_, std::move(queue));
  }
  ~TestDataPath() {
    if (db_) (void)db_->Close();
  }
  TestDataPath(const TestDataPath&) = delete;
  TestDataPath& operator=(const TestDataPath&) = delete;

  devicemgr::Registry& Registry() { return registry_; }
  const Normaliser& Normalising() const { return normaliser_; }
  // The publisher to hand to the producer under test; it must not outlive this object.
  const std::shared_ptr<Publisher>& Publishing() const { return publisher_; }
  // Another publisher with the same normaliser, onto `queue`.
  std::shared_ptr<Publisher> PublisherOn(std::shared_ptr<MsgChan> queue) const {
    return std::make_shared<Publisher>(normaliser_, std::move(queue));
  }

 private:
  platform::testing::TempDir dir_{"datapath"};
  std::shared_ptr<platform::kvdb::DB> db_;
  devicemgr::Registry registry_;
  Normaliser normaliser_{registry_};
  std::shared_ptr<Publisher> publisher_;
};

}  // namespace vaxo::datacollectors::processor::testing
