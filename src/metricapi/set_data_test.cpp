// Writes through SetData with the real normaliser in front of a queue the test reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datacollectors/processor/test_datapath.h"
#include "devicemgr/handlers.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "metricapi/metricapi.h"
#include "platform/chan/task.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "rlog/rlog.h"
#include "tsmem/internal/disk/fault_fs_testutil.h"
#include "tsmem/internal/disk/logger.h"

namespace vaxo::metricapi {
namespace {

namespace http = platform::http;
using base::Value;

constexpr std::string_view kSuccess = R"({"status":"success","message":"Data Sent Successfully"})";

using OwnedMsg = msg::MsgPtr;

class SetDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<MsgChan>(64);
    Use(queue_);
  }
  void TearDown() override {
    Use(nullptr);
    Drain();
  }

  void AddDevice(const std::string& body) {
    auto r = devicemgr::HandleAddDevice(path_.Registry(), body);
    ASSERT_EQ(r.status, 201) << r.body;
  }

  http::Response Post(std::string body, std::string content_type = "application/json") {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/v1/data";
    if (!content_type.empty()) req.headers.Add("Content-Type", content_type);
    req.body = std::move(body);
    return Settle(handler_->SetData(req));
  }

  // The answer once the messages sent are taken as written. The answer of a write waits for its readings
  // to be written: the test, standing in for the data path, takes the messages off the queue (kept for
  // Drain) and finishes their acknowledgements, unless a reader of its own serves the queue.
  http::Response Settle(http::Response r) {
    if (!own_reader_) {
      while (auto m = queue_->TryReceive()) taken_.push_back(Written(std::move(*m)));
    }
    return http::Resolve(std::move(r));
  }
  static OwnedMsg Written(OwnedMsg m) {
    m->ack.Done();
    return m;
  }

  // Every message sent so far, in the order sent.
  std::vector<OwnedMsg> Drain() {
    std::vector<OwnedMsg> out = std::move(taken_);
    taken_.clear();
    while (auto m = queue_->TryReceive()) out.push_back(Written(std::move(*m)));
    return out;
  }
  std::vector<OwnedMsg> taken_;
  bool own_reader_ = false;  // the test reads the queue itself

  platform::testing::TempDir tmp_{"metricapi"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<MsgChan> queue_;
  // The device registry, the normaliser and the publishers of the test's writes.
  datacollectors::processor::testing::TestDataPath path_;
  // The handler under test, writing to `input` (none: it has no publisher).
  void Use(std::shared_ptr<MsgChan> input) {
    handler_.emplace(Deps{.publisher = input ? path_.PublisherOn(std::move(input)) : nullptr});
  }
  std::optional<MetricHandler> handler_;
};

TEST_F(SetDataTest, BadRequestsAnswer400AndSendNothing) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string error;
  } cases[] = {
      {"no body", "", "application/json", "Invalid request format"},
      {"not JSON", "{", "application/json", "Invalid request format"},
      {"not an object", R"([{"metric":"a/b","value":1}])", "application/json", "Invalid request format"},
      {"not a JSON content type", R"({"dataFormat":"datapoint","data":[{"metric":"a/b","value":1}]})",
       "text/plain", "Invalid request format"},
      {"fractional timestamp", R"({"dataFormat":"datapoint","data":[{"metric":"a/b","value":1,"timestamp":1.5}]})",
       "application/json", "Invalid request format"},
      {"quoted timestamp", R"({"dataFormat":"datapoint","data":[{"metric":"a/b","value":1,"timestamp":"17"}]})",
       "application/json", "Invalid request format"},
      {"data not a list", R"({"dataFormat":"datapoint","data":{"metric":"a/b","value":1}})", "application/json",
       "Invalid request format"},
      {"other format", R"({"dataFormat":"rows","data":[{"metric":"a/b","value":1}]})", "application/json",
       "unsupported data format: rows"},
      {"format compared exactly", R"({"dataFormat":"DataPoint","data":[{"metric":"a/b","value":1}]})",
       "application/json", "unsupported data format: DataPoint"},
      {"no format", R"({"data":[{"metric":"a/b","value":1}]})", "application/json", "unsupported data format: "},
      {"empty data", R"({"dataFormat":"datapoint","data":[]})", "application/json", "no data points provided"},
      {"absent data", R"({"dataFormat":"datapoint"})", "application/json", "no data points provided"},
      {"metric missing at 1", R"({"dataFormat":"datapoint","data":[{"metric":"a/b","value":1},{"value":2}]})",
       "application/json", "missing metric in data point 1"},
      {"null point", R"({"dataFormat":"datapoint","data":[null]})", "application/json",
       "missing metric in data point 0"},
      {"metric before value", R"({"dataFormat":"datapoint","data":[{"timestamp":5}]})", "application/json",
       "missing metric in data point 0"},
      {"null value", R"({"dataFormat":"datapoint","data":[{"metric":"a/b","value":null}]})", "application/json",
       "missing value in data point 0"},
      {"absent value", R"({"dataFormat":"datapoint","data":[{"metric":"a/b","value":1},{"metric":"a/c"}]})",
       "application/json", "missing value in data point 1"},
      {"one part", R"({"dataFormat":"datapoint","data":[{"metric":"boiler","value":1}]})", "application/json",
       "Invalid metric path format: boiler"},
      // Nothing is sent even though the earlier points were good.
      {"three parts after good points",
       R"({"dataFormat":"datapoint","data":[{"metric":"a/b","value":1},{"metric":"/x/y","value":2},)"
       R"({"metric":"/x/y/z","value":3}]})",
       "application/json", "Invalid metric path format: /x/y/z"},
      {"only one leading slash removed", R"({"dataFormat":"datapoint","data":[{"metric":"//x/y","value":1}]})",
       "application/json", "Invalid metric path format: //x/y"},
  };
  for (const auto& c : cases) {
    http::Response r = Post(c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, R"({"status":"error","error":")" + c.error + R"("})") << c.name;
    EXPECT_TRUE(Drain().empty()) << c.name;
  }
}

TEST_F(SetDataTest, ReadingsOfOneNodeAndTimeTravelInOneMessage) {
  http::Response r = Post(R"({"DATAFORMAT":"datapoint","Data":[)"
                          R"({"metric":"/boiler/temp","timestamp":1714557600000,"value":5},)"
                          R"({"metric":"boiler/on","timestamp":1714557600000,"value":true},)"
                          R"({"metric":"boiler/temp","timestamp":1714557601000,"value":6},)"
                          R"({"metric":"pump/mode","timestamp":1714557600000,"value":"auto"},)"
                          R"({"metric":"boiler/temp","timestamp":1714557600000,"value":7}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kSuccess);

  auto sent = Drain();
  ASSERT_EQ(sent.size(), 3u);
  struct Want {
    std::string node;
    int64_t ms;
    msg::ValueTable data;
  } want[] = {
      // The later value of the same node, time and metric wins; 5 and 7 arrive as floats.
      {"boiler", 1714557600000, {{"temp", Value(7.0)}, {"on", Value(true)}}},
      {"boiler", 1714557601000, {{"temp", Value(6.0)}}},
      {"pump", 1714557600000, {{"mode", Value("auto")}}},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    const msg::Msg& m = *sent[i];
    EXPECT_EQ(m.Opcode, msg::kOpData);
    EXPECT_EQ(m.SrcID, 4);
    EXPECT_EQ(m.DstID, 10);
    EXPECT_EQ(m.GetCtxString(msg::kCtxDeviceID, ""), want[i].node);
    EXPECT_EQ(m.GetCtxString(msg::kCtxDataCollectorName, ""), "HTTP API");
    EXPECT_EQ(m.GetCtxTimestamp(msg::kCtxTimestamp, {}).UnixMilliseconds(), want[i].ms);
    EXPECT_FALSE(m.CtxMap.contains(std::string(msg::kCtxDeviceIP)));
    EXPECT_FALSE(m.CtxMap.contains(std::string(msg::kCtxDeviceIPAsID)));
    EXPECT_EQ(m.DataMap, want[i].data) << want[i].node << " " << want[i].ms;
  }
  EXPECT_TRUE(sent[0]->DataMap.at("temp").IsFloat());
}

// Many nodes and instants in one write, one after another on the same thread: each write's messages
// come in order of first appearance, whatever the earlier writes grouped.
TEST_F(SetDataTest, ManyGroupsKeepTheirOrderFromOneWriteToTheNext) {
  queue_ = std::make_shared<MsgChan>(1024);
  Use(queue_);
  constexpr int64_t kT0 = 1714557600000;
  for (int nodes : {200, 3}) {
    std::string points;
    for (int t = 0; t < 3; ++t) {
      for (int n = 0; n < nodes; ++n) {
        points += fmt::format(R"({{"metric":"n{}/a","timestamp":{},"value":{}}},)", n, kT0 + t, n * 10 + t);
      }
    }
    // A later point of the first group: it goes into that group, and its value wins.
    points += fmt::format(R"({{"metric":"n0/b","timestamp":{},"value":1}},)", kT0);
    points += fmt::format(R"({{"metric":"n0/a","timestamp":{},"value":-1}})", kT0);
    http::Response r = Post(R"({"dataFormat":"datapoint","data":[)" + points + "]}");
    EXPECT_EQ(r.body, kSuccess);

    auto sent = Drain();
    ASSERT_EQ(sent.size(), static_cast<size_t>(3 * nodes)) << nodes;
    for (size_t i = 0; i < sent.size(); ++i) {
      const int t = static_cast<int>(i) / nodes;
      const int n = static_cast<int>(i) % nodes;
      const msg::Msg& m = *sent[i];
      EXPECT_EQ(m.GetCtxString(msg::kCtxDeviceID, ""), fmt::format("n{}", n)) << i;
      EXPECT_EQ(m.GetCtxTimestamp(msg::kCtxTimestamp, {}).UnixMilliseconds(), kT0 + t) << i;
      msg::ValueTable want{{"a", Value(static_cast<double>(n * 10 + t))}};
      if (i == 0) want = {{"a", Value(-1.0)}, {"b", Value(1.0)}};
      EXPECT_EQ(m.DataMap, want) << i;
    }
  }
}

// Bulk bodies of the usual shape are read without a document; every body must still come out as the
// binder reads it. Each body is posted as it stands and again with a leading member that only the binder
// reads (a nested value): the answers and the messages must be the same.
TEST_F(SetDataTest, TheFastReaderReadsEveryBodyAsTheBinderDoes) {
  const std::string bodies[] = {
      R"({"dataFormat":"datapoint","data":[{"metric":"a/x","value":1.25,"timestamp":1000},)"
      R"({"metric":"a/y","value":-0,"timestamp":1000},{"metric":"b/x","value":"on","timestamp":2000},)"
      R"({"metric":"b/y","value":false,"timestamp":2000},{"metric":"b/z","value":1e300,"timestamp":2000},)"
      R"({"metric":"b/w","value":-12,"timestamp":-5}]})",
      " {\"dataFormat\" : \"datapoint\" , \"data\":[ { \"metric\" : \"a/x\" ,\n\t\"value\" :\r 1.5e-3 , "
      "\"timestamp\" : 1000 } ] }\n",
      // Strings with escapes and beyond ASCII, numbers beyond 64 bits.
      R"({"dataFormat":"datapoint","data":[{"metric":"a/\u00e9","value":"on\u00e9\"","timestamp":1000},)"
      "{\"metric\":\"a/\xc3\xa9\",\"value\":18446744073709551616,\"timestamp\":1000}]}",
      // Keys the route does not read, in the body and in points.
      R"({"note":"n","dataFormat":"datapoint","extra":1,"data":[{"metric":"a/x","unit":"C","value":1,"timestamp":7}]})",
      // Keys in another letter case, alone and next to the exact spelling.
      R"({"DataFormat":"datapoint","data":[{"Metric":"a/x","VALUE":1,"timestamp":7}]})",
      R"({"dataFormat":"datapoint","data":[{"metric":"a/x","Metric":"a/y","value":1,"timestamp":7}]})",
      // Repeated keys.
      R"({"dataFormat":"rows","dataFormat":"datapoint","data":[{"metric":"a/x","value":1,"value":2,"timestamp":7}]})",
      // Nulls leave a field as it was.
      R"({"dataFormat":"datapoint","data":[{"metric":"a/x","value":1,"timestamp":7,"metric":null}]})",
      R"({"dataFormat":null,"data":[{"metric":"a/x","value":1,"timestamp":7}]})",
      R"({"dataFormat":"datapoint","data":[{"metric":"a/x","value":null,"timestamp":7}]})",
      // Values of the wrong kind, numbers out of range, empty points.
      R"({"dataFormat":"datapoint","data":[{"metric":"a/x","value":1,"timestamp":7.0}]})",
      R"({"dataFormat":"datapoint","data":[{"metric":"a/x","value":1,"timestamp":9223372036854775808}]})",
      R"({"dataFormat":"datapoint","data":[{"metric":5,"value":1,"timestamp":7}]})",
      R"({"dataFormat":7,"data":[{"metric":"a/x","value":1,"timestamp":7}]})",
      R"({"dataFormat":"datapoint","data":[{"metric":"a/x","value":1,"timestamp":7},{}]})",
      R"({"dataFormat":"datapoint","data":[{"metric":"a/x/y","value":1,"timestamp":7}]})",
  };
  for (const std::string& body : bodies) {
    http::Response fast = Post(body);
    std::vector<OwnedMsg> fast_sent = Drain();
    std::string forced = body;
    forced.insert(forced.find('{') + 1, R"("x":{},)");
    http::Response bound = Post(forced);
    std::vector<OwnedMsg> bound_sent = Drain();
    EXPECT_EQ(fast.status, bound.status) << body;
    EXPECT_EQ(fast.body, bound.body) << body;
    ASSERT_EQ(fast_sent.size(), bound_sent.size()) << body;
    for (size_t i = 0; i < fast_sent.size(); ++i) {
      EXPECT_EQ(fast_sent[i]->GetCtxString(msg::kCtxDeviceID, ""), bound_sent[i]->GetCtxString(msg::kCtxDeviceID, ""));
      EXPECT_EQ(fast_sent[i]->GetCtxTimestamp(msg::kCtxTimestamp, {}), bound_sent[i]->GetCtxTimestamp(msg::kCtxTimestamp, {}));
      EXPECT_EQ(fast_sent[i]->DataMap, bound_sent[i]->DataMap) << body;
    }
  }
}

TEST_F(SetDataTest, ATimestampOfZeroOrNoneIsTheRequestTime) {
  const int64_t before = base::Time::Now().UnixMilliseconds();
  http::Response r = Post(R"({"dataFormat":"datapoint","data":[)"
                          R"({"metric":"boiler/a","timestamp":0,"value":1},)"
                          R"({"metric":"boiler/b","value":2}]})");
  const int64_t after = base::Time::Now().UnixMilliseconds();
  EXPECT_EQ(r.status, 200);
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);  // both stamped with the same request time
  EXPECT_EQ(sent[0]->DataMap.size(), 2u);
  base::Time t = sent[0]->GetCtxTimestamp(msg::kCtxTimestamp, {});
  EXPECT_GE(t.UnixMilliseconds(), before);
  EXPECT_LE(t.UnixMilliseconds(), after);
  EXPECT_EQ(t.Nanosecond() % 1000000, 0);  // to the millisecond
}

// Keeps the trace lines of SetData while it lives (debugging on at level 4).
class TraceLines {
 public:
  TraceLines() {
    rlog::Initialize({});
    rlog::SetDebug(true);
    rlog::SetDebugLevel(4);
    rlog::SetTraceRecordWriter([this](std::string_view line) {
      std::lock_guard lock(mu_);
      if (line.find("metricapi.SetData") != std::string_view::npos) lines_.emplace_back(line);
      return base::Ok();
    });
  }
  ~TraceLines() {
    rlog::SetTraceRecordWriter(nullptr);
    rlog::SetDebug(false);
    rlog::SetDebugLevel(7);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SetDataTest, ARefusedMessageIsDroppedAndTracedWhileTheOthersGoOn) {
  TraceLines trace;
  AddDevice(R"({"deviceId":"boiler","isEnabled":false,"metrics":{"temp":{"type":"number"}}})");
  AddDevice(R"({"deviceId":"pump","isEnabled":true,"metrics":{"flow":{"type":"number"}}})");
  // Two idle messages in the pool, so the counts below do not depend on what ran before in this process.
  msg::MsgPtr a = msg::GetMsg();
  msg::MsgPtr b = msg::GetMsg();
  msg::PutMsg(std::move(a));
  msg::PutMsg(std::move(b));
  const size_t idle = msg::PoolIdle();

  http::Response r = Post(R"({"dataFormat":"datapoint","data":[)"
                          R"({"metric":"boiler/temp","timestamp":1000,"value":1},)"
                          R"({"metric":"pump/flow","timestamp":1000,"value":2}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kSuccess);
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(trace.Lines());
  EXPECT_EQ(sent[0]->GetCtxString(msg::kCtxDeviceID, ""), "pump");
  EXPECT_EQ(msg::PoolIdle() + 1, idle);  // the refused message went back to the pool

  // A closed queue (a stop under way) refuses every message: the reading is lost, and the answer says so
  // rather than success.
  queue_->Close();
  r = Post(R"({"dataFormat":"datapoint","data":[{"metric":"pump/flow","value":3}]})");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("Storage unavailable"), std::string::npos) << r.body;
  EXPECT_EQ(msg::PoolIdle() + 1, idle);

  auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("metricapi.SetData : Trace(4) : Message dropped: Device boiler is disabled"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Message dropped: processor: channel is closed"), std::string::npos) << lines[1];
}

// Run on the I/O thread a write never waits: with room it is done there; when the queue fills midway the
// rest is left to a worker, which sends only the messages not sent yet, in order, with the values intact
// and normalised once (the refused one as it was normalised); a large body goes to a worker untouched.
TEST_F(SetDataTest, OnTheIOThreadAWriteNeverWaitsAndAWorkerFinishesWhatIsLeft) {
  AddDevice(R"({"deviceId":"c","isEnabled":true,"metrics":{"v":{"type":"number","expression":"value * 10"}}})");
  queue_ = std::make_shared<MsgChan>(2);
  Use(queue_);
  auto request = [](std::string body) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/v1/data";
    req.headers.Add("Content-Type", "application/json");
    req.body = std::move(body);
    req.on_io_thread = true;
    return req;
  };
  auto nodes = [](const std::vector<OwnedMsg>& sent) {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      out.push_back(fmt::format("{}={}", m->GetCtxString(msg::kCtxDeviceID, ""), m->DataMap.at("v").AsFloat()));
    }
    return out;
  };

  http::Request small = request(R"({"dataFormat":"datapoint","data":[{"metric":"a/v","value":1}]})");
  http::Response r = Settle(handler_->SetData(small));
  EXPECT_FALSE(r.to_workers);
  EXPECT_EQ(r.body, kSuccess);
  EXPECT_EQ(nodes(Drain()), std::vector<std::string>{"a=1"});

  http::Request three = request(R"({"dataFormat":"datapoint","data":[{"metric":"a/v","value":1},)"
                                R"({"metric":"b/v","value":2},{"metric":"c/v","value":3}]})");
  r = Settle(handler_->SetData(three));
  ASSERT_TRUE(r.to_workers) << r.status << " " << r.body;
  EXPECT_EQ(nodes(Drain()), (std::vector<std::string>{"a=1", "b=2"}));
  three.on_io_thread = false;
  r = Settle(handler_->SetData(three));
  EXPECT_EQ(r.body, kSuccess);
  EXPECT_EQ(nodes(Drain()), std::vector<std::string>{"c=30"});

  std::string points;
  for (int i = 0; i < 1000; ++i) points += fmt::format(R"({}{{"metric":"n{}/v","value":{}}})", i ? "," : "", i, i);
  http::Request large = request(R"({"dataFormat":"datapoint","data":[)" + points + "]}");
  r = handler_->SetData(large);
  EXPECT_TRUE(r.to_workers);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(SetDataTest, WithoutAQueueNothingIsSent) {
  Use(nullptr);
  http::Response r = Post(R"({"dataFormat":"datapoint","data":[{"metric":"boiler/temp","value":1}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kSuccess);
  EXPECT_TRUE(Drain().empty());
}

// The data path in small: a reader of the route's queue that stores every reading through the disk
// writer, on a disk that is slow to write while the test says so. When the disk falls behind, its queue
// and then the route's queue fill; the route must answer 503 with a Retry-After instead of 200, and every
// reading answered 200 must be in the hour files in the end.
TEST_F(SetDataTest, WhileTheDiskIsBehindWritesAnswer503AndEveryAcknowledgedReadingIsStored) {
  namespace disk = tsmem::internal::disk;
  queue_ = std::make_shared<MsgChan>(8);
  Use(queue_);
  own_reader_ = true;
  auto files = std::make_shared<disk::testing::FaultFS>();
  platform::testing::TempDir dir;
  auto logger = disk::New({disk::WithBaseDir(dir.Path()), disk::WithFileSystem(files), disk::WithChannelSize(16),
                           disk::WithWriteTimeout(base::Duration::Seconds(60)),
                           disk::WithFlushInterval(base::Duration::Milliseconds(10))});
  ASSERT_TRUE(logger) << logger.error().Text();
  std::atomic<int> store_failures{0};
  auto reader = platform::chan::Task::Start("test-reader", [&](std::stop_token stop) {
    while (auto m = queue_->Receive(stop)) {
      OwnedMsg owned = std::move(*m);
      // Answered once taken off the route's queue: the queues filling up, not the wait for the disk, are
      // what this test is about.
      owned->ack.Done();
      for (const auto& [name, value] : owned->DataMap) {
        disk::RecordPtr r = (*logger)->AcquireRecord();
        r->Timestamp = owned->GetCtxTimestamp(msg::kCtxTimestamp, {}).UnixMilliseconds();
        r->Source = owned->GetCtxString(msg::kCtxDeviceID, "");
        r->Attribute = name;
        r->SetFloat64(value.AsFloat());
        if (!(*logger)->Write(std::move(r))) store_failures.fetch_add(1);
      }
    }
  });

  // Each poster sends single readings with values of its own until it was told 503, then (the disk
  // caught up) a few more that must all be taken.
  std::mutex mu;
  std::set<std::pair<std::string, int>> acknowledged;
  std::atomic<int> busy{0};
  std::atomic<bool> disk_fast{false};
  auto post = [&](int poster) {
    const std::string node = fmt::format("dev{}", poster);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool told_busy = false;
    int taken_after = 0;  // readings taken once the disk was fast again
    for (int i = 0; taken_after < 5 && std::chrono::steady_clock::now() < limit; ++i) {
      const bool fast = disk_fast.load();
      http::Response r = Post(fmt::format(R"({{"dataFormat":"datapoint","data":[{{"metric":"{}/v","value":{}}}]}})",
                                          node, i));
      if (r.status == 200) {
        std::lock_guard lock(mu);
        acknowledged.emplace(node, i);
        if (fast) ++taken_after;
        continue;
      }
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.headers.Get("Retry-After"), "1");
      EXPECT_NE(r.body.find("Server busy"), std::string::npos) << r.body;
      if (!told_busy) busy.fetch_add(1);
      told_busy = true;
    }
  };
  files->write_delay_us = 3000000;  // a write of a file takes longer than a route waits for room
  // A poster waits for its answer, which waits for the reader to take its message: the queue fills only
  // with more posters than it has room for.
  constexpr int kPosters = 12;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) posters.emplace_back(post, p);
  platform::testing::Eventually([&] { return busy.load() >= 2; }, std::chrono::seconds(60));
  files->write_delay_us = 0;
  disk_fast = true;
  for (auto& t : posters) t.join();
  EXPECT_GE(busy.load(), 2) << "the posters beyond the queue's room were told to come back";

  // Everything taken is written out: the reader ends once the queue is empty and closed.
  Use(nullptr);
  queue_->Close();
  reader = platform::chan::Task();
  (*logger)->Close();
  EXPECT_EQ(store_failures.load(), 0);
  EXPECT_EQ((*logger)->GetMetrics().Snapshot().RecordsDropped, 0u);

  std::set<std::pair<std::string, int>> stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (e.path().extension() != ".csv") continue;
    std::ifstream in(e.path());
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // "<ms>,<source>,<attribute>,<value>,..."
      const size_t a = line.find(','), b = line.find(',', a + 1), c = line.find(',', b + 1), d = line.find(',', c + 1);
      ASSERT_NE(d, std::string::npos) << line;
      stored.emplace(line.substr(a + 1, b - a - 1), std::stoi(line.substr(c + 1, d - c - 1)));
    }
  }
  EXPECT_EQ(stored, acknowledged);
  EXPECT_GT(acknowledged.size(), 10u);
}

}  // namespace
}  // namespace vaxo::metricapi
