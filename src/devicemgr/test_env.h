// Test fixture of the devicemgr tests: a registry of the test's own, on a fresh database file and
// application folder per test and a fake clock. The fixture's members of the registry's and the routes'
// names call them on that registry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "devicemgr/handlers.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "platform/chan/clock.h"
#include "platform/kvdb/kvdb.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::devicemgr {

using platform::testing::Eventually;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = platform::kvdb::DB::Open(dir_ + "/test.dat");
    ASSERT_TRUE(opened);
    db_ = *opened;
    flags::Get().AppDir = dir_;
    clock_ = std::make_shared<platform::chan::FakeClock>();
    Restart();
  }
  void TearDown() override {
    reg_.reset();  // the registry holds the fixture's functions
    (void)db_->Close();
  }

  // Makes the registry anew on the same database (what a restart of the server does); the previous one
  // and its sweep go first.
  void Restart() {
    reg_.reset();
    reg_ = std::make_unique<Registry>();
    ASSERT_TRUE(reg_->Open(Uses()));
  }

  // What the registry uses: the test's database, the fake clock, and the fixture's time-out taker (empty
  // unless the test sets it).
  Options Uses() {
    return Options{
        .db = db_,
        .clock = clock_,
        .publish_timeout =
            [this](msg::MsgPtr m, std::stop_token stop) {
              if (publish_timeout) publish_timeout(std::move(m), std::move(stop));
            },
    };
  }

  PublishTimeoutFunc publish_timeout;
  // The node metric listing's latest values (empty unless the test sets it).
  ReadLatestFunc read_latest;

  Registry& Reg() { return *reg_; }

  // The registry's members and the routes, on the fixture's registry.
  Result<std::shared_ptr<DeviceRecord>> RegisterDevice(std::string_view id) { return reg_->RegisterDevice(id); }
  std::shared_ptr<DeviceRecord> GetDevice(std::string_view id) { return reg_->GetDevice(id); }
  std::shared_ptr<DeviceRecord> GetDeviceByIDOrAlias(std::string_view name) {
    return reg_->GetDeviceByIDOrAlias(name);
  }
  Status RegisterMetricForRecord(DeviceRecord& rec, std::string_view name, std::string_view type) {
    return reg_->RegisterMetricForRecord(rec, name, type);
  }
  void UpdateLastSeen(std::string_view id, int64_t unix_seconds) { reg_->UpdateLastSeen(id, unix_seconds); }
  Result<std::vector<MetricRow>> ListMetrics(std::string_view search, std::string_view type, int64_t limit,
                                             std::span<const std::string> exclusions = {}) {
    return reg_->ListMetrics(search, type, limit, exclusions);
  }
  Result<NodeListing> ListNodes(bool refresh) { return reg_->ListNodes(refresh); }
  platform::http::Response HandleListDevices() { return devicemgr::HandleListDevices(*reg_); }
  platform::http::Response HandleGetDevice(std::string_view id) { return devicemgr::HandleGetDevice(*reg_, id); }
  platform::http::Response HandleAddDevice(std::optional<std::string_view> body) {
    return devicemgr::HandleAddDevice(*reg_, body);
  }
  platform::http::Response HandleSaveDevice(std::string_view id, std::optional<std::string_view> body) {
    return devicemgr::HandleSaveDevice(*reg_, id, body);
  }
  platform::http::Response HandleDeleteDevice(std::string_view id) {
    return devicemgr::HandleDeleteDevice(*reg_, id);
  }
  platform::http::Response HandleEnableDevice(std::string_view id) {
    return devicemgr::HandleEnableDevice(*reg_, id);
  }
  platform::http::Response HandleDisableDevice(std::string_view id) {
    return devicemgr::HandleDisableDevice(*reg_, id);
  }
  platform::http::Response HandleListMetrics() { return devicemgr::HandleListMetrics(*reg_); }
  platform::http::Response HandleListMetricsForNodes(const Result<NodesRequest>& request) {
    return devicemgr::HandleListMetricsForNodes(*reg_, read_latest, request);
  }

  void Add(const std::string& body) {
    auto r = HandleAddDevice(body);
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // A device as the normaliser discovers it, with the given metrics.
  std::shared_ptr<DeviceRecord> Discover(const std::string& id, std::initializer_list<const char*> metrics) {
    auto rec = RegisterDevice(id);
    EXPECT_TRUE(rec);
    std::unique_lock lock((*rec)->GetLock());
    for (const char* m : metrics) EXPECT_TRUE(RegisterMetricForRecord(**rec, m, "number"));
    return *rec;
  }

  std::filesystem::path ExportFile() const { return std::filesystem::path(dir_) / "devices" / "devices.json"; }

  std::string ReadExport() const {
    std::ifstream in(ExportFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  platform::testing::TempDir tmp_{"devicemgr"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<platform::kvdb::DB> db_;
  std::shared_ptr<platform::chan::FakeClock> clock_;
  std::unique_ptr<Registry> reg_;
};

}  // namespace vaxo::devicemgr
