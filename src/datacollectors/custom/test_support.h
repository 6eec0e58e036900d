// Test support of the plug-in package: a temporary application folder with a plugins folder, a database
// and device registry for the data path, an input queue, and helpers to write plug-in scripts.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "datacollectors/custom/custom.h"
#include "datacollectors/processor/test_datapath.h"
#include "datainspector/inspector.h"
#include "flags/flags.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::custom::testing {

namespace fs = std::filesystem;
using platform::base::Duration;

using platform::testing::Eventually;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugins_ = dir_ + "/plugins";
    fs::create_directories(plugins_);
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<MsgChan>(64);
    publisher_ = path_.PublisherOn(queue_);
    Command::SetPauses(Duration::Milliseconds(50), Duration::Milliseconds(300));
    SetSchedulePause(Duration::Milliseconds(50));
  }
  void TearDown() override {
    EXPECT_TRUE(WaitIdle(Duration::Seconds(20)));
    datainspector::Default().SetEnabled(false);
    datainspector::Default().Clear();
    while (queue_->TryReceive()) {
    }
  }

  // Writes plugins/<rel> with `body` and `mode`; a script body gets the shell line first.
  void Write(const std::string& rel, const std::string& body, mode_t mode = 0755) {
    fs::path p = fs::path(plugins_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
  }
  void Script(const std::string& rel, const std::string& body) { Write(rel, "#!/bin/sh\n" + body + "\n"); }

  // "device/metric=value" of the next reading, "none" when none comes in time.
  std::string Next(Duration limit = Duration::Seconds(10)) {
    auto m = queue_->ReceiveFor(limit);
    if (!m) return "none";
    std::string out = (*m)->GetCtxString(msg::kCtxDeviceID, "?");
    for (const auto& [k, v] : (*m)->DataMap) out += "/" + k + "=" + platform::text::FormatValue(v);
    msg::PutMsg(std::move(*m));
    return out;
  }

  platform::testing::TempDir tmp_{"custom"};
  std::string dir_ = tmp_.Path();
  std::string plugins_;
  std::shared_ptr<MsgChan> queue_;
  // The device registry and the normaliser the readings go through, onto queue_.
  datacollectors::processor::testing::TestDataPath path_;
  std::shared_ptr<processor::Publisher> publisher_;
};

}  // namespace vaxo::datacollectors::custom::testing
