/*
 * Tests the trace log on real files in a temporary application directory, checking the bytes on
 * disk as well as the returned results. The fixture opens a settings store, points RlogFilePath at
 * that directory and removes the settle wait; tests that need the folder then prepare it through
 * initTrace, a debug switch or the route. Results are read back by code separate from the one
 * under test: records with OpenSSL and the text of the key file, archives with libzip and a small
 * directory reader. The trace state is shared by the whole process, so the teardown empties the
 * folder and resets the debug flag and level.
 */
#include "rlog/tracelog/tracelog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kvdb/kvdb.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/config/config.h"
#include "rlog/rlog.h"

// POSIX leaves this declaration to the program. RunProgram passes it on so that the child gets the
// same environment.
extern char** environ;

namespace vaxo::rlog::tracelog {
namespace {

namespace fs = std::filesystem;
namespace kvdb = platform::kvdb;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A missing file reads as an empty string, so tests that care about the difference ask fs::exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The compression method of each member, read from a zip archive's central directory (end record: entry
// count at 10, directory offset at 16; each entry: method at 10, name length at 28, extra and comment
// lengths at 30 and 32, name at 46). Empty when the archive does not read as one.
std::map<std::string, uint16_t> ZipMethods(const std::string& zip) {
  // Numbers are little-endian: bytes 08 00 read as 8. Reading past the end gives 0 instead of
  // touching memory outside the string, so a cut archive ends the loop below.
  auto u16 = [&](size_t at) -> uint16_t {
    if (at + 2 > zip.size()) return 0;
    return static_cast<uint16_t>(uint8_t(zip[at]) | uint8_t(zip[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  std::map<std::string, uint16_t> out;
  // Searched from the back, because the end record closes the archive and the same four bytes
  // could also occur inside a member.
  size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return out;
  size_t at = u32(end + 16);
  // Each entry must begin with the directory signature and have its fixed 46 bytes inside the
  // data; otherwise the walk stops with what it has found so far.
  for (uint16_t i = 0, n = u16(end + 10); i < n && at + 46 <= zip.size() && u32(at) == 0x02014b50; ++i) {
    size_t name_len = u16(at + 28);
    out[zip.substr(at + 46, name_len)] = u16(at + 10);
    // The variable parts follow the fixed 46 bytes, so an entry named "trace/" without extra data
    // or comment takes 46 + 6 = 52 bytes.
    at += 46 + name_len + u16(at + 30) + u16(at + 32);
  }
  return out;
}

// The key as whoever reads the trace gets it: the 64 hex digits of the key file.
TraceKey KeyFromFile(const std::string& path) {
  std::string hex = ReadFile(path).substr(0, 64);
  TraceKey key{};
  // stoi throws when there is no digit to read, so a missing or empty key file ends the test here
  // rather than yielding a zero key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

// Opens the sealed records of a diagnostics file one by one: 4-byte length, nonce, ciphertext, tag.
// Returns nothing when a record is cut short or fails authentication.
std::optional<std::vector<std::string>> OpenRecords(const std::string& data, const TraceKey& key) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(data[pos + i])) << (8 * i);
    pos += 4;
    // Nonce and tag alone take 28 bytes. A smaller length would make n - 28 wrap around to a huge
    // size, and a larger one than what is left means a record cut short.
    if (n < 28 || data.size() - pos < n) return std::nullopt;
    auto* rec = reinterpret_cast<const unsigned char*>(data.data() + pos);
    std::string line(n - 28, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0, tail = 0;
    // Decryption fills the line before anything is verified; only the final call compares the tag.
    // The tag must therefore be set before that call, and the line is kept only if it succeeds.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), rec) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(line.data()), &len, rec + 12,
                                static_cast<int>(line.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(rec + n - 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(line.data()) + len, &tail) == 1;
    if (!ok) return std::nullopt;
    lines.push_back(std::move(line));
    pos += n;
  }
  return lines;
}

using platform::testing::Eventually;

// A missing directory gives an empty set through the error code, so an empty result alone does not
// prove that the folder exists.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = app_ + "/trace";
    SetDebug(false);
    SetDebugLevel(7);
    // With the default wait of one second, the test that empties the folder 200 times would take
    // more than three minutes.
    SetOptions({.settle = {}});
    auto db = kvdb::DB::Open(app_ + "/trvaxo.dat");
    ASSERT_TRUE(db);
    db_ = *db;
    // Lets tests read the settings record from the store itself and so see what was saved, not
    // just the copy in memory.
    node_ = db_->From("rlog").value();
    ASSERT_TRUE(config::Init(*node_));
    // The settings are changed on a copy and stored whole; initTrace later takes the folder's
    // location from them.
    config::RlogConfig rec = *config::Current();
    rec.RlogFilePath = app_;
    ASSERT_TRUE(config::UpdateRlogConfig(rec));
  }
  void TearDown() override {
    (void)deleteTraceLog();
    (void)db_->Close();
    SetDebug(false);
    SetDebugLevel(7);
  }
  TraceKey Key() { return KeyFromFile(app_ + "/trace.key"); }

  // The order of these members matters: app_ is initialised from tmp_, and destruction runs
  // backwards, so the database handles go before the directory they live in.
  platform::testing::TempDir tmp_{"tracelog"};
  std::string app_ = tmp_.Path(), folder_;
  std::shared_ptr<kvdb::DB> db_;
  std::optional<kvdb::Node> node_;
};

TEST_F(TraceLogTest, RecordsOpenOneByOneWithTheKeyFileKey) {
  ASSERT_TRUE(initTrace());
  // With its newline the line has 100 bytes, which seal to 128 and make a record of 132 with the
  // length in front.
  const std::string line100 = std::string(99, 'x') + "\n";
  ASSERT_TRUE(FileWriter(line100));
  ASSERT_TRUE(FileWriter(line100));
  const std::string third = "Trace:2024/05/01 13:45:10 a.cpp:1: Vaxo : t : Trace(7) : hi\n";
  ASSERT_TRUE(FileWriter(third));

  std::string data = ReadFile(folder_ + "/diagnostics.log");
  ASSERT_EQ(data.size(), 2 * (4 + 128) + 4 + 12 + third.size() + 16);
  // 128 is 0x80, lowest byte first. The explicit size of 4 keeps the zero bytes, at which the
  // string would otherwise end.
  EXPECT_EQ(data.substr(0, 4), std::string("\x80\x00\x00\x00", 4));
  // Equal lines differ in nonce and ciphertext.
  EXPECT_NE(data.substr(4, 128), data.substr(4 + 132, 128));
  // The nonce fills the 12 bytes after the length, and the second record starts at 132.
  EXPECT_NE(data.substr(4, 12), data.substr(4 + 132, 12));

  auto lines = OpenRecords(data, Key());
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{line100, line100, third}));

  // Offset 21 is the sixth ciphertext byte of the first record. OpenRecords gives up at the first
  // bad record, so nothing is returned for the whole file.
  data[4 + 12 + 5] ^= 1;  // one flipped bit of ciphertext fails authentication
  EXPECT_FALSE(OpenRecords(data, Key()));
}

TEST_F(TraceLogTest, KeyFileIsCreatedOnceAndKeptPrivate) {
  const std::string path = app_ + "/trace.key";
  auto key = LoadOrCreateKey(path);
  ASSERT_TRUE(key) << key.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(path);
  ASSERT_EQ(text.size(), 65u);
  // The first character that is no lower-case hex digit stands at index 64: the newline after the
  // 64 digits.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(*LoadOrCreateKey(path), *key);  // the same key at the next start
  EXPECT_EQ(KeyFromFile(path), *key);
}

TEST_F(TraceLogTest, UnusableKeyFilesAreRefusedAndLeftAlone) {
  std::ofstream(app_ + "/short.key") << "abcd\n";
  // This one has the right length, so it passes the size check and is refused for its digits.
  std::ofstream(app_ + "/nothex.key") << std::string(64, 'g') << "\n";
  std::ofstream(app_ + "/target") << "not yours\n";
  fs::create_symlink(app_ + "/target", app_ + "/link.key");
  fs::create_symlink(app_ + "/missing", app_ + "/dangling.key");
  // The last two names fail on different paths. The dangling link counts as present, so it is
  // refused on opening; below "nodir" nothing exists, so creating the key file is tried and fails.
  for (const char* name : {"short.key", "nothex.key", "link.key", "dangling.key", "nodir/trace.key"}) {
    EXPECT_FALSE(LoadOrCreateKey(app_ + "/" + name)) << name;
  }
  EXPECT_EQ(ReadFile(app_ + "/short.key"), "abcd\n");
  EXPECT_EQ(ReadFile(app_ + "/target"), "not yours\n");
  // Following the dangling link while creating would have left a key file at its target.
  EXPECT_FALSE(fs::exists(app_ + "/missing"));
}

TEST_F(TraceLogTest, NoKeyMeansTraceLinesFailToSeal) {
  std::ofstream(app_ + "/trace.key") << "broken\n";
  // The call fails, but the writers were put in place before the key was loaded, which is why the
  // error log works below.
  auto st = initTrace();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("trace.key"));
  EXPECT_FALSE(FileWriter("Trace:x\n"));
  EXPECT_TRUE(ErrorLogWriter("{\"level\":\"Error\"}\n"));  // the JSON error log does not need the key
  EXPECT_EQ(ReadFile(folder_ + "/trvaxo.log"), "{\"level\":\"Error\"}\n");
  // Sealing fails before the writer is reached, and a writer creates its file only on the first
  // write.
  EXPECT_FALSE(fs::exists(folder_ + "/diagnostics.log"));
}

TEST_F(TraceLogTest, OldCapitalisedFolderBecomesTheTraceFolder) {
  // No "trace" folder exists yet, so the rename can move the old one with its content.
  fs::create_directory(app_ + "/Trace");
  std::ofstream(app_ + "/Trace/old.log") << "kept\n";
  ASSERT_TRUE(initTrace());
  EXPECT_FALSE(fs::exists(app_ + "/Trace"));
  EXPECT_EQ(ReadFile(folder_ + "/old.log"), "kept\n");
  EXPECT_EQ(TraceFolder(), folder_);
}

TEST_F(TraceLogTest, FolderThatCannotBeMadeIsReported) {
  config::RlogConfig rec = *config::Current();
  // Several levels are missing, while the folder is made with a single mkdir that creates no
  // parents.
  rec.RlogFilePath = app_ + "/no/such/dir";
  ASSERT_TRUE(config::UpdateRlogConfig(rec));
  auto st = initTrace();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Error in creating directory for trace logs");
}

// Past 10 MiB the file moves to a backup named by the UTC time of the rotation, later compressed.
TEST_F(TraceLogTest, TraceFileRotatesAtTenMebibytes) {
  ASSERT_TRUE(initTrace());
  // 65,504 bytes of line, 28 for nonce and tag and 4 for the length make a record of 65,536 bytes.
  // 160 of them come to 10,485,760 bytes, which is 10 MiB and still fits; the next one forces the
  // rotation.
  const std::string line(64 * 1024 - 32, 'r');
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(FileWriter(line));  // 160 records of 64 KiB: just under 10 MiB
  EXPECT_EQ(Names(folder_), std::set<std::string>{"diagnostics.log"});
  ASSERT_TRUE(FileWriter(line));
  std::string backup;
  // Compression runs in the background, so the test polls. Two names in total means that the
  // uncompressed backup has gone as well.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& n : Names(folder_)) {
      if (n.ends_with(".log.gz")) backup = n;
    }
    return !backup.empty() && Names(folder_).size() == 2;
  }));
  ASSERT_TRUE(backup.starts_with("diagnostics-")) << backup;
  // Cuts off the 12 characters of "diagnostics-" and the 7 of ".log.gz"; a name such as
  // diagnostics-2024-05-01T11-45-10.123.log.gz leaves 2024-05-01T11-45-10.123.
  std::string stamp = backup.substr(12, backup.size() - 12 - 7);
  EXPECT_TRUE(platform::timefmt::Parse(platform::timefmt::kFileStamp, stamp)) << backup;
  // The new file holds exactly the 161st record, so rotation did not split it.
  EXPECT_EQ(fs::file_size(folder_ + "/diagnostics.log"), 64u * 1024);
}

TEST_F(TraceLogTest, RouteSwitchesDebuggingAndEmptiesTheFolder) {
  // Changes the running level only. The stored record keeps its own level, which applies again
  // once the route stores the record.
  SetDebugLevel(4);
  platform::http::Response on = HandleTraceLogEnable("enable");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "\"Enabled trace successful\"");
  EXPECT_TRUE(DebugOn());
  EXPECT_TRUE(node_->Get<config::RlogConfig>(1)->DbgStatus);

  ASSERT_TRUE(FileWriter("Trace:one\n"));
  ASSERT_TRUE(ErrorLogWriter("{}\n"));
  // A file that no writer here has made, to show that emptying removes everything and not just the
  // two current files.
  std::ofstream(folder_ + "/diagnostics-2024-05-01T11-45-10.123.log.gz") << "old";
  // "Enable" shows that case counts. The later rounds also show that emptying an already empty
  // folder succeeds.
  for (const char* word : {"disable", "Enable", "off"}) {
    platform::http::Response off = HandleTraceLogEnable(word);
    EXPECT_EQ(off.status, 200) << word;
    EXPECT_EQ(off.body, "\"Disabled trace successful\"");
    EXPECT_FALSE(DebugOn());
    // Checked separately, because Names is empty for a missing folder too.
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_THAT(Names(folder_), IsEmpty());
  }
  EXPECT_FALSE(node_->Get<config::RlogConfig>(1)->DbgStatus);
  EXPECT_EQ(DebugLevel(), 7);  // the route never changes the level: the stored one applies

  // The writers work again after the folder was emptied.
  ASSERT_TRUE(FileWriter("Trace:two\n"));
  // The key file lies outside the folder, so it outlives the emptying and still opens new records.
  EXPECT_EQ(*OpenRecords(ReadFile(folder_ + "/diagnostics.log"), Key()), std::vector<std::string>{"Trace:two\n"});
}

TEST_F(TraceLogTest, ShellDebugOnAndOff) {
  ASSERT_TRUE(EnableDebugging(3));
  EXPECT_TRUE(DebugOn());
  EXPECT_EQ(DebugLevel(), 3);
  EXPECT_EQ(node_->Get<config::RlogConfig>(1)->DbgLvl, 3);
  ASSERT_TRUE(FileWriter("Trace:x\n"));

  ASSERT_TRUE(DisableDebugging());
  EXPECT_FALSE(DebugOn());
  // Switching off changes the flag and dbgStatus only; the level stays at 3 both in memory and in
  // the store.
  EXPECT_EQ(DebugLevel(), 3);
  auto stored = node_->Get<config::RlogConfig>(1);
  EXPECT_FALSE(stored->DbgStatus);
  EXPECT_EQ(stored->DbgLvl, 3);
  EXPECT_THAT(Names(folder_), IsEmpty());

  // With the store closed the record cannot be saved, which is the one failure that
  // EnableDebugging reports.
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(EnableDebugging(5).error().Text(), "enabling debug mode failed");
}

// Lines keep coming while the folder is emptied: afterwards every line lands in the new folder's file
// rather than in a file that was removed with the old folder.
TEST_F(TraceLogTest, WritesDuringEmptyingNeverGoToARemovedFile) {
  ASSERT_TRUE(initTrace());
  std::jthread writer([](std::stop_token stop) {
    while (!stop.stop_requested()) (void)FileWriter("Trace:busy\n");
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(deleteTraceLog());
  writer.request_stop();
  // Joined before the marker is written, so that the marker is certain to be the last record.
  writer.join();
  ASSERT_TRUE(FileWriter("Trace:marker\n"));
  auto lines = OpenRecords(ReadFile(folder_ + "/diagnostics.log"), Key());
  ASSERT_TRUE(lines);
  ASSERT_FALSE(lines->empty());
  // A writer still holding a file of a removed folder would put the marker there, and it would be
  // missing from the file read here.
  EXPECT_EQ(lines->back(), "Trace:marker\n");
}

// Runs `argv` and returns its standard output, or nothing when it cannot run or fails.
std::optional<std::string> RunProgram(std::vector<std::string> argv, const std::string& outFile) {
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which is taken by value because posix_spawnp wants
  // writable char pointers. argv must stay unchanged until the call, and a null pointer has to end
  // the list.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 is the child's standard output; it is redirected in the child only.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit code, so it counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ReadFile(outFile);
}

TEST_F(TraceLogTest, DownloadIsAZipOfTheFolder) {
  ASSERT_TRUE(initTrace());
  ASSERT_TRUE(FileWriter("Trace:zipped\n"));
  ASSERT_TRUE(ErrorLogWriter("{\"level\":\"Error\",\"msg\":\"x\",\"time\":\"t\"}\n"));
  const std::string gz = "diagnostics-2024-05-01T11-45-10.123.log.gz";
  // 3000 equal bytes would shrink a great deal, so finding this member stored cannot be put down
  // to a lack of gain.
  std::ofstream(folder_ + "/" + gz) << std::string(3000, 'z');

  platform::http::Response r = HandleTraceLogDownload();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"vaxo_trace.zip\"");
  const std::string zipPath = app_ + "/out.zip";
  std::ofstream(zipPath, std::ios::binary) << r.body;

  // The listing is checked only where unzip is installed; the libzip checks below run either way.
  if (fs::exists("/usr/bin/unzip")) {
    auto listing = RunProgram({"unzip", "-l", zipPath}, app_ + "/listing.txt");
    ASSERT_TRUE(listing);
    for (const std::string& name : std::vector<std::string>{"trace/", "trace/diagnostics.log", "trace/trvaxo.log", "trace/" + gz}) {
      // The space before and the newline after match the whole name; a bare "trace/" would also be
      // found in the other members' lines.
      EXPECT_THAT(*listing, HasSubstr(" " + name + "\n")) << *listing;
    }
  }

  // Contents and methods, read back with libzip: the .gz backup stored, the rest deflated.
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  // Four entries: the folder itself, the two logs and the backup.
  EXPECT_EQ(zip_get_num_entries(za, 0), 4);
  // zip_stat's record holds a time_t, which Debian's 32-bit ARM libzip was built with at 32 bits while this
  // program uses 64: the compression methods come from the archive's central directory instead.
  const std::map<std::string, uint16_t> methods = ZipMethods(ReadFile(zipPath));
  auto read = [&](const std::string& name, uint16_t* method) {
    auto m = methods.find(name);
    zip_file_t* f = zip_fopen(za, name.c_str(), 0);
    // The marker text makes the comparison fail with a readable message, and method keeps its
    // earlier value.
    if (m == methods.end() || f == nullptr) return std::string("<missing>");
    *method = m->second;
    std::string out;
    char buf[4096];
    // zip_fread returns 0 at the end and a negative number on an error, so n must be signed; both
    // end the loop.
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    return out;
  };
  uint16_t method = 0;
  EXPECT_EQ(read("trace/" + gz, &method), std::string(3000, 'z'));
  EXPECT_EQ(method, ZIP_CM_STORE);
  // Nothing has been logged since the download, so the file on disk must still equal the archived
  // copy.
  EXPECT_EQ(read("trace/diagnostics.log", &method), ReadFile(folder_ + "/diagnostics.log"));
  EXPECT_EQ(method, ZIP_CM_DEFLATE);
  EXPECT_EQ(read("trace/trvaxo.log", &method), ReadFile(folder_ + "/trvaxo.log"));
  zip_close(za);
}

TEST_F(TraceLogTest, DownloadOfAMissingFolderFails) {
  ASSERT_TRUE(initTrace());
  // Removed behind the facility's back: TraceFolder still returns the path, so it is building the
  // archive that fails and gives the 500.
  fs::remove_all(folder_);
  platform::http::Response r = HandleTraceLogDownload();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "\"Error in downloading diagnostics log\"");
}

}  // namespace
}  // namespace vaxo::rlog::tracelog
