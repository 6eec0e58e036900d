// Helpers of this package's tests: an in-memory data cache, an action kind that records its calls, a
// scratch database with a scheduler on a fake clock, and failures injected into the database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/chan/clock.h"
#include "platform/testing/tempdir.h"
#include "rulesengine/action.h"
#include "rulesengine/engine.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/store.h"
#include "scheduler/scheduler.h"
#include "types/testing/fake_metrics.h"

namespace vaxo::rulesengine::testing {

// The shared in-memory data cache.
using FakeCache = types::testing::FakeMetricReadWriter;

// The calls made on the objects of the recording kind, as "<Op> <action name>".
class CallLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An action kind whose objects record their calls. Options "refuse" fail Init; "nostart" fail Start.
class RecordingAction : public ActionFunc {
 public:
  explicit RecordingAction(CallLog* log) : log_(log) {}
  base::Status Delete() override { return record("Delete"); }
  TriggerActionChan* InCh() override { return nullptr; }
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override {
    name_ = entry.Name;
    options_ = std::string(options);
    if (options == "refuse") return base::Fail("options refused");
    return record("Init");
  }
  base::Status Reset() override { return record("Reset"); }
  base::Status Run(std::string_view, ActionCacheEntry&, dcParameters&) override { return record("Run"); }
  base::Status Start() override {
    record("Start");
    if (options_ == "nostart") return base::Fail("cannot start");
    return base::Ok();
  }
  base::Status Stop() override { return record("Stop"); }

 private:
  base::Status record(std::string_view op) {
    log_->Add(std::string(op) + " " + name_);
    return base::Ok();
  }
  CallLog* log_;
  std::string name_;
  std::string options_;
};

inline constexpr int64_t kRecordingKind = 2;
inline constexpr int64_t kCounterKind = 101;

// A scratch database as the process's database, a scheduler on a fake clock, the engine's queues as
// start-up makes them, and the rule store opened over them with the recording kinds (and what AddKinds
// adds), handing its actions `deps`.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(DBPath()));
    scheduler::Init(&clock_);
    auto recording = [this](const ActionDeps&) { return std::make_shared<RecordingAction>(&calls); };
    kinds = {{kRecordingKind, "recording", recording}, {kCounterKind, "counter", recording, {}, true}};
    AddKinds();
    Reopen();
  }

  void TearDown() override {
    if (store) store->UnregisterJobs();
    store.reset();
    scheduler::Shutdown();
    db::Close();
  }

  // Adds the fixture's own kinds to `kinds` before the store first opens (UseKinds), and may set the
  // cache of `deps`.
  virtual void AddKinds() {}

  // Puts `rows` into the store's table, each replacing the row of its number, and keeps it sorted.
  // Call before the store opens (AddKinds), or Reopen after.
  void UseKinds(ActionKinds rows) {
    for (const ActionKind& row : rows) {
      std::erase_if(kinds, [&row](const ActionKind& k) { return k.kind == row.kind; });
      kinds.push_back(row);
    }
    std::sort(kinds.begin(), kinds.end(), [](const ActionKind& a, const ActionKind& b) { return a.kind < b.kind; });
  }

  // Serves no more `kind`: its row stays, without a factory (the open store sees it at once).
  void Unserve(int64_t kind) {
    for (ActionKind& k : kinds) {
      if (k.kind == kind) k.factory = nullptr;
    }
  }

  // A new store over the same database, as the next start makes it; also the process's store.
  void Reopen(std::string recorded_version = "4.0.1") {
    if (store) store->UnregisterJobs();
    RuleStoreOptions o;
    o.recordedVersion = std::move(recorded_version);
    o.cleanupPause = base::Duration{};
    o.kinds = kinds;
    o.actions = deps;
    o.isAdministrator = [this](std::string_view login) {
      std::lock_guard lock(admins_mu_);
      return std::find(admins_.begin(), admins_.end(), login) != admins_.end();
    };
    auto st = Initialize(false, o);
    ASSERT_TRUE(st) << st.error().Text();
    store = Store();
  }

  std::string DBPath() const { return dir_ + "/vaxo.dat"; }

  // Runs SQL on the database file through a connection of its own (to plant failures).
  void SQL(const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(DBPath().c_str(), &conn), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
    std::string why = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << why;
  }

  // Makes every `op` (INSERT, UPDATE or DELETE) of records of `bucket` fail until Heal().
  void Break(const std::string& op, const std::string& bucket) {
    std::string row = op == "DELETE" ? "OLD" : "NEW";
    SQL("CREATE TRIGGER injected_" + op + "_" + bucket + " BEFORE " + op + " ON kvdb_records WHEN " + row +
        ".bucket = '" + bucket + "' BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    planted_.push_back("injected_" + op + "_" + bucket);
  }
  void Heal() {
    for (const auto& name : planted_) SQL("DROP TRIGGER " + name + ";");
    planted_.clear();
  }

  TriggerRecT Trigger(std::string name, std::string condition, bool enabled = true) {
    TriggerRecT t;
    t.Name = std::move(name);
    t.Condition = std::move(condition);
    t.IsEn = enabled;
    t.IsConditionValid = true;
    return t;
  }

  std::string MustAddTrigger(TriggerRecT t) {
    auto id = store->AddTrigger(std::move(t));
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }
  std::string MustAddAction(const std::string& name, int64_t kind = kRecordingKind, const std::string& options = "{}") {
    auto id = store->AddAction(name, kind, options, false, "");
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }

  // Who holds the administrator role, as the store asks it of the users (only "root" at first).
  void SetAdministrators(std::vector<std::string> logins) {
    std::lock_guard lock(admins_mu_);
    admins_ = std::move(logins);
  }

  CallLog calls;
  Queues queues;
  ActionDeps deps{.queues = &queues};  // what the store hands its actions
  std::vector<ActionKind> kinds;  // sorted by number; the store reads it while open
  std::shared_ptr<RuleStore> store;
  platform::chan::FakeClock clock_;  // the scheduler's

 private:
  platform::testing::TempDir tmp_{"vaxo-rules"};
  std::string dir_ = tmp_.Path();
  std::vector<std::string> planted_;
  std::mutex admins_mu_;
  std::vector<std::string> admins_ = {"root"};
};

}  // namespace vaxo::rulesengine::testing
