#include "datacollectors/custom/test_support.h"
#include "scheduler/scheduler.h"

namespace vaxo::datacollectors::custom {
namespace {

using platform::base::Duration;
namespace fs = std::filesystem;

using testing::Eventually;

class CustomCollector : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    scheduler::Init();
  }
  void TearDown() override {
    for (auto& c : made_) (void)c->Stop();
    made_.clear();
    scheduler::Shutdown();
    PluginTest::TearDown();
  }

  std::shared_ptr<Custom> Make(bool status = true) {
    auto c = std::make_shared<Custom>(CollectorDeps{.publisher = publisher_});
    c->Init(7);
    c->SetName("plugins");
    c->Status(status);
    made_.push_back(c);
    return c;
  }

  std::vector<std::shared_ptr<Custom>> made_;
};

std::string ErrText(const platform::base::Status& st) { return st ? "" : st.error().Text(); }

// Threads of this process that carry `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::string comm;
    std::getline(std::ifstream(it->path() / "comm"), comm);
    if (comm == name) ++n;
  }
  return n;
}

TEST_F(CustomCollector, AddCommandChecksTheSchedule) {
  auto c = Make();
  ASSERT_TRUE(c->Start());
  for (const char* bad : {R"({"executable":"probe","schedulerType":3,"duration":5,"unit":5})",
                          R"({"executable":"probe","schedulerType":2,"duration":5,"unit":1})",
                          R"({"executable":"probe","schedulerType":3,"unit":"x"})", "{"}) {
    auto id = c->AddCommand(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().Text(), "Invalid command config");
  }
  EXPECT_EQ(scheduler::JobCount(), 0u);
}

// A command runs at once and then on its schedule; stopping the collector kills the process and takes
// the job off.
TEST_F(CustomCollector, ScheduleRunsAndStopEndsIt) {
  Script("tools/probe.sh", "echo metric:n=temperature,vd=21.5,id=room1,u=C");
  Script("tools/long.sh", "sleep 60");
  auto c = Make();
  ASSERT_TRUE(c->Start());
  auto id = c->AddCommand(R"({"name":"p","executable":"tools/probe.sh","schedulerType":3,"duration":1,"unit":1})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 20u);
  EXPECT_EQ(Next(), "room1/temperature=21.5");
  EXPECT_EQ(Next(Duration::Seconds(5)), "room1/temperature=21.5") << "the scheduled run";
  auto long_id = c->AddCommand(R"({"executable":"tools/long.sh","schedulerType":4,"at":"25:00"})");
  ASSERT_TRUE(long_id);
  CommandPtr long_cmd = c->ControllerObj().Get(*long_id);
  ASSERT_TRUE(Eventually([&] { return long_cmd->IsRunning(); }));
  EXPECT_EQ(scheduler::JobCount(), 1u) << "at 25:00 gives no daily job";

  ASSERT_TRUE(c->Stop());
  EXPECT_FALSE(c->GetStatus());
  EXPECT_FALSE(long_cmd->IsRunning());
  EXPECT_EQ(scheduler::JobCount(), 0u);
}

// Stopping the collector while its daemon runs: Stop kills the process and waits for the command's runs
// (the run and the daemon watch), so no run thread is left and nothing restarts the daemon afterwards.
TEST_F(CustomCollector, StopWaitsForTheRunsOfItsCommands) {
  Script("beat.sh", "while true; do echo metric:n=beat,vd=1,id=d1,u=x; sleep 0.05; done");
  // A killed run pauses before it ends: long enough here that a stop that did not wait for it would
  // leave its thread behind.
  Command::SetPauses(Duration::Seconds(1), Duration::Milliseconds(300));
  ASSERT_TRUE(Eventually([] { return ThreadsNamed("custom-run") == 0; })) << "runs left by earlier tests";
  auto c = Make();
  ASSERT_TRUE(c->Start());
  auto id = c->AddCommand(R"({"executable":"beat.sh","isDaemon":true,"schedulerType":3,"duration":1,"unit":1})");
  ASSERT_TRUE(id);
  CommandPtr cmd = c->ControllerObj().Get(*id);
  EXPECT_EQ(Next(), "d1/beat=1");
  EXPECT_GE(ThreadsNamed("custom-run"), 1);

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(11)) << "the stop's bound and its pause";
  // Joined: the system drops a joined thread's entry a moment after the join returns.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("custom-run") == 0; }, std::chrono::milliseconds(200)));
  EXPECT_FALSE(cmd->IsRunning());
  EXPECT_EQ(scheduler::JobCount(), 0u);
  while (queue_->TryReceive()) {
  }
  // Two daemon pauses: time enough for a watch that outlived the stop to start the daemon again.
  EXPECT_EQ(Next(Duration::Milliseconds(600)), "none");
  EXPECT_FALSE(cmd->IsRunning());
}

TEST_F(CustomCollector, StartNeedsTheControllerStatus) {
  auto c = Make(false);
  auto st = c->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Error starting datacollector");
  EXPECT_TRUE(c->Stop());
  auto cfg = c->GetConfig();
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find(R"("status":false)"), std::string::npos);
}

// A command added while the collector is stopped keeps the one schedule it got; Start adds none.
TEST_F(CustomCollector, OneSchedulePerCommand) {
  Script("probe", "true");
  auto c = Make();
  auto id = c->AddCommand(R"({"executable":"probe","schedulerType":3,"duration":1,"unit":3})");
  ASSERT_TRUE(id);
  EXPECT_EQ(scheduler::JobCount(), 1u);
  ASSERT_TRUE(c->Start());
  EXPECT_EQ(scheduler::JobCount(), 1u);
  CommandPtr cmd = c->ControllerObj().Get(*id);
  CommandConfig cfg = cmd->Config();
  EXPECT_FALSE(cfg.IsEnabled);
  EXPECT_TRUE(c->EnableCommand(*id));
  EXPECT_TRUE(c->EnableCommand(*id));
  EXPECT_EQ(scheduler::JobCount(), 1u);
  EXPECT_TRUE(c->DisableCommand(*id));
  EXPECT_EQ(scheduler::JobCount(), 0u);
  EXPECT_TRUE(c->EnableCommand(*id));
  EXPECT_EQ(scheduler::JobCount(), 1u);
}

TEST_F(CustomCollector, CommandOperationsAndTheirErrors) {
  Script("probe", "true");
  auto c = Make();
  ASSERT_TRUE(c->Start());
  EXPECT_EQ(ErrText(c->DelCommand("nope")), "command not found");
  EXPECT_EQ(ErrText(c->EnableCommand("nope")), "command not found");
  EXPECT_EQ(ErrText(c->DisableCommand("nope")), "command not found");
  EXPECT_EQ(c->GetCommand("nope").error().Text(), "Error getting command");
  EXPECT_EQ(ErrText(c->UpdateCommand("nope", "{}")), "Error getting command");

  auto id = c->AddCommand(R"({"executable":"probe","schedulerType":3,"duration":1,"unit":3})");
  ASSERT_TRUE(id);
  auto got = c->GetCommand(*id);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(R"("status":"OK")"), std::string::npos);
  auto cfg = c->GetConfig();
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find(R"("status":"OK")"), std::string::npos);
  EXPECT_EQ(c->ListCommands()->size(), 1u);

  // Text that is not JSON leaves the command without a schedule; a good update schedules it again.
  EXPECT_EQ(ErrText(c->UpdateCommand(*id, "{")), "Invalid command config");
  EXPECT_EQ(scheduler::JobCount(), 0u);
  EXPECT_EQ(ErrText(c->UpdateCommand(*id, R"({"unit":5})")), "Invalid command config");
  EXPECT_EQ(scheduler::JobCount(), 0u);
  EXPECT_TRUE(c->UpdateCommand(*id, R"({"unit":2,"options":"x"})"));
  EXPECT_EQ(scheduler::JobCount(), 1u);
  EXPECT_EQ(c->ControllerObj().Get(*id)->Config().Options, "x");

  EXPECT_TRUE(c->DelCommand(*id));
  EXPECT_EQ(scheduler::JobCount(), 0u);
  EXPECT_EQ(c->ListCommands()->size(), 0u);
}

// The stored text reloads into the same record; a plug-in configuration never given comes back as null.
TEST_F(CustomCollector, ConfigurationRoundTrip) {
  Script("probe", R"(echo "metric:n=config,vs=[$CONFIG],id=d1,u=x")");
  auto c = Make();
  auto id = c->AddCommand(
      R"({"executable":"probe","schedulerType":3,"duration":1,"unit":3,"env":[{"key":"A","type":"bool","value":true}]})");
  ASSERT_TRUE(id);
  EXPECT_EQ(Next(), "d1/config=[]");
  auto text = c->GetConfig();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("cmdTimeout":0})"), std::string::npos);
  EXPECT_NE(text->find(R"("Executables":{"probe":)"), std::string::npos);
  ASSERT_TRUE(c->ValidateConfig(*text));
  EXPECT_EQ(ErrText(c->ValidateConfig("{")), "Invalid configuration provided");

  auto again = Make();
  ASSERT_TRUE(again->UpdateConfig("", *text));
  EXPECT_EQ(*again->GetConfig(), *text);
  ASSERT_TRUE(again->Start());
  EXPECT_EQ(Next(), "d1/config=[null]");
}

}  // namespace
}  // namespace vaxo::datacollectors::custom
