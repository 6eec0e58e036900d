// The web-app file tools: the path confinement against absolute paths, ".." steps and symbolic links,
// for writing, reading and listing; the size limits, paging and listing bounds.
#include "mcp/dashboard_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/json/codec.h"
#include "platform/testing/tempdir.h"

namespace vaxo::mcp {
namespace {

namespace fs = std::filesystem;
namespace base = platform::base;

// Each test gets its own temporary tree: the web-app root at dir_/webapps, with a sibling folder
// "outside" that the handlers must not reach. Since that neighbour lies under dir_ as well, a
// write that leaves the root can be seen by looking there.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ + "/webapps";
    fs::create_directories(root_ + "/sub");
    fs::create_directories(dir_ + "/outside");
    Put(dir_ + "/outside/secret.txt", "secret");
    // The three links cover different answers. "out" leads to an existing folder beyond the root,
    // "dangling" points beyond the root at a target that does not exist, and "inner" stays inside
    // and has to keep working. The dangling one matters because writing through such a link could
    // create its target.
    fs::create_directory_symlink(dir_ + "/outside", root_ + "/out");
    fs::create_symlink(dir_ + "/nowhere/x", root_ + "/dangling");
    fs::create_directory_symlink(root_ + "/sub", root_ + "/inner");
  }
  // Binary mode keeps the bytes as given, which the size and paging checks count on. The parent
  // folder has to exist already; the stream creates only the file.
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }

  static base::Value Decode(const std::string& text) {
    auto v = platform::json::Decode(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(base::Value());
  }
  // A missing key yields a shared null value, so tests can check for absence with IsNull(), and a
  // stored null looks the same. The reference may point into `v`, which must outlive it, and `v`
  // must hold a map.
  static const base::Value& At(const base::Value& v, const char* key) {
    static const base::Value none;
    auto it = v.IfMap()->find(key);
    return it == v.IfMap()->end() ? none : it->second;
  }

  platform::testing::TempDir tmp_{"mcp-files"};
  // Resolving links in the temporary path itself keeps a linked temp folder from looking like an
  // escape. Members are initialised in declaration order, so tmp_ has to stay above dir_.
  std::string dir_ = fs::canonical(tmp_.Path()).string();
  std::string root_;
};

TEST_F(FilesTest, ConfinementHoldsForWriteReadAndList) {
  const std::string symlink_msg = " traverses a symlink that escapes the webapps directory";
  struct Case {
    std::string path;
    std::string error;  // empty: allowed
  } cases[] = {
      {"/etc/passwd", "path must be relative to the webapps directory, got absolute path \"/etc/passwd\""},
      {"..", "path \"..\" escapes the webapps directory"},
      {"sub/../../x.txt", "path \"sub/../../x.txt\" escapes the webapps directory"},
      {"out/secret.txt", "path \"out/secret.txt\"" + symlink_msg},
      {"out/new/x.txt", "path \"out/new/x.txt\"" + symlink_msg},
      {"dangling", "path \"dangling\"" + symlink_msg},
      {"dangling/deeper/x.txt", "path \"dangling/deeper/x.txt\"" + symlink_msg},
      {"sub/../b.txt", ""},
      {"inner/c.txt", ""},
  };
  DashboardFilesHandlers h(root_);
  // The write goes first because the allowed cases read back the file it creates. For a refused
  // path all three handlers must give the same text word for word.
  for (const Case& c : cases) {
    auto w = h.handleWriteFile(c.path, "hello\n", std::nullopt);
    auto r = h.handleReadFile(c.path, std::nullopt, std::nullopt);
    auto l = h.handleListFiles(c.path, false);
    if (c.error.empty()) {
      EXPECT_TRUE(w.has_value()) << c.path << ": " << w.error().Text();
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(At(Decode(*r), "content"), base::Value("hello\n"));
      EXPECT_FALSE(l.has_value());  // a file, not a folder
      continue;
    }
    ASSERT_FALSE(w.has_value()) << c.path;
    EXPECT_EQ(w.error().Text(), c.error);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Text(), c.error);
    ASSERT_FALSE(l.has_value()) << c.path;
    EXPECT_EQ(l.error().Text(), c.error);
  }
  // ".." inside the folder wrote to the root; the link inside wrote into sub; nothing was made outside.
  EXPECT_TRUE(fs::exists(root_ + "/b.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/sub/c.txt"));
  // A refusal has to come before parent folders are made. Otherwise "out/new/x.txt" would leave
  // the folder "new" behind even if the file itself were refused.
  EXPECT_FALSE(fs::exists(dir_ + "/outside/new"));
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  // This is where "sub/../../x.txt" would land: "sub" and the first ".." cancel out, and the
  // second ".." steps from webapps up into dir_.
  EXPECT_FALSE(fs::exists(dir_ + "/x.txt"));
}

// The root itself must be a real folder. A missing root and a root that is a link both get the
// symlink message, even though the link's target here is an ordinary empty folder.
TEST_F(FilesTest, AMissingOrLinkedRootRefusesEverything) {
  fs::create_directories(dir_ + "/real");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/linked");
  for (std::string root : {dir_ + "/missing", dir_ + "/linked"}) {
    DashboardFilesHandlers h(root);
    for (std::string path : {"", "a.txt", "a/b/c.txt"}) {
      std::string shown = path.empty() ? "." : path;
      std::string want = "path \"" + shown + "\" traverses a symlink that escapes the webapps directory";
      // An empty path gets a different error when writing ("path is required"), so "x" stands in
      // for it and that result is not compared. The checks after the loop still prove that it
      // created nothing.
      auto w = h.handleWriteFile(path.empty() ? "x" : path, "x", true);
      if (!path.empty()) {
        ASSERT_FALSE(w.has_value()) << root << " " << path;
        EXPECT_EQ(w.error().Text(), want);
      }
      auto l = h.handleListFiles(path, true);
      ASSERT_FALSE(l.has_value()) << root << " " << path;
      EXPECT_EQ(l.error().Text(), want);
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/real"));
}

TEST_F(FilesTest, WriteSizeLimitAndOptions) {
  DashboardFilesHandlers h(root_);
  // Exactly 1,048,576 bytes pass and one more is refused. Leaving the last argument unset also
  // creates the missing folder "big", while false, further down, makes a missing folder an error.
  auto ok = h.handleWriteFile("big/exact.txt", std::string(kMaxWriteBytes, 'a'), std::nullopt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "{\n  \"bytesWritten\": 1048576,\n  \"path\": \"big/exact.txt\"\n}");
  auto over = h.handleWriteFile("bigger/over.txt", std::string(kMaxWriteBytes + 1, 'a'), std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(),
            "content size 1048577 bytes exceeds the 1048576-byte (1 MB) limit; split into multiple files");
  // The size is checked before any folder is created, so an oversized write leaves no trace.
  EXPECT_FALSE(fs::exists(root_ + "/bigger"));
  auto no_dirs = h.handleWriteFile("nodir/x.txt", "x", false);
  ASSERT_FALSE(no_dirs.has_value());
  EXPECT_EQ(no_dirs.error().Text().rfind("failed to write file: ", 0), 0u);
  EXPECT_EQ(h.handleWriteFile("", "x", true).error().Text(), "path is required");
  EXPECT_EQ(fs::status(root_ + "/big/exact.txt").permissions() & fs::perms::others_write, fs::perms::none);
}

TEST_F(FilesTest, SmallFilesComeWholeLargeOnesInPages) {
  DashboardFilesHandlers h(root_);
  Put(root_ + "/small.txt", std::string(65534, 'x') + "\n");  // 65,535 bytes
  // Below 65,536 bytes the offset 9 and limit 1 are ignored: the whole file comes back and the
  // answer has no offset.
  auto whole = Decode(*h.handleReadFile("small.txt", 9, 1));
  EXPECT_EQ(At(whole, "totalLines"), base::Value(1.0));
  EXPECT_EQ(At(whole, "returnedLines"), base::Value(1.0));
  EXPECT_EQ(At(whole, "hasMore"), base::Value(false));
  EXPECT_TRUE(At(whole, "offset").IsNull());

  Put(root_ + "/edge.txt", std::string(65535, 'x') + "\n");  // 65,536 bytes: paged
  auto edge = Decode(*h.handleReadFile("edge.txt", 2, std::nullopt));
  EXPECT_EQ(At(edge, "offset"), base::Value(2.0));
  EXPECT_EQ(At(edge, "returnedLines"), base::Value(0.0));

  std::string lines;
  // 4,500 lines of 22 bytes make 99,000 bytes, enough to be paged and well below the read limit.
  for (int i = 1; i <= 4500; ++i) lines += fmt::format("line {:05d} {:>10}\n", i, "padding");  // 4,500 lines of 22 bytes
  Put(root_ + "/long.txt", lines);
  struct Case {
    std::optional<int64_t> offset, limit;
    double returned;
    bool more;
    std::optional<double> next;
    std::string first_line;
  } cases[] = {
      {std::nullopt, std::nullopt, 2000, true, 2001, "line 00001"},
      {1, 9000, 4500, false, std::nullopt, "line 00001"},  // more than the maximum page: the maximum (5000)
      {4001, std::nullopt, 500, false, std::nullopt, "line 04001"},
      {5000, std::nullopt, 0, false, std::nullopt, ""},
      {0, 0, 2000, true, 2001, "line 00001"},
  };
  for (const Case& c : cases) {
    auto page = Decode(*h.handleReadFile("long.txt", c.offset, c.limit));
    EXPECT_EQ(At(page, "totalLines"), base::Value(4500.0));
    EXPECT_EQ(At(page, "returnedLines"), base::Value(c.returned)) << c.offset.value_or(-1);
    EXPECT_EQ(At(page, "hasMore"), base::Value(c.more));
    if (c.next) {
      EXPECT_EQ(At(page, "nextOffset"), base::Value(*c.next));
    }
    else EXPECT_TRUE(At(page, "nextOffset").IsNull());
    // For the page past the end the expected start is empty, so this line then compares two empty
    // strings.
    EXPECT_EQ(At(page, "content").AsString().substr(0, c.first_line.size()), c.first_line);
  }
  EXPECT_EQ(h.handleReadFile("nope.txt", {}, {}).error().Text(), "file does not exist: nope.txt");
  EXPECT_EQ(h.handleReadFile("sub", {}, {}).error().Text(), "path is a directory, not a file: sub");
  Put(root_ + "/huge.bin", std::string(static_cast<size_t>(kMaxReadBytes) + 1, 'h'));
  EXPECT_EQ(h.handleReadFile("huge.bin", {}, {}).error().Text(),
            "file size 5242881 bytes exceeds the 5242880-byte (5 MB) read limit");
  Put(root_ + "/empty.txt", "");
  // An empty file has zero lines, whereas the one-line files above count 1: a final line feed does
  // not begin another line.
  EXPECT_EQ(At(Decode(*h.handleReadFile("empty.txt", {}, {})), "totalLines"), base::Value(0.0));
}

TEST_F(FilesTest, ListingsStopAt500) {
  DashboardFilesHandlers h(root_);
  auto empty = Decode(*h.handleListFiles("sub", false));
  EXPECT_EQ(At(empty, "count"), base::Value(0.0));
  EXPECT_TRUE(At(empty, "entries").IsNull());
  EXPECT_EQ(At(empty, "truncated"), base::Value(false));

  fs::create_directories(root_ + "/many");
  for (int i = 0; i < 500; ++i) Put(fmt::format("{}/many/f{:03d}", root_, i), "x");
  // Exactly 500 entries are a complete listing. Only the 501st sets "truncated", and the count
  // then stays at 500.
  for (bool recursive : {false, true}) {
    auto all = Decode(*h.handleListFiles("many", recursive));
    EXPECT_EQ(At(all, "count"), base::Value(500.0));
    EXPECT_EQ(At(all, "truncated"), base::Value(false));
  }
  Put(root_ + "/many/f500", "x");
  for (bool recursive : {false, true}) {
    auto cut = Decode(*h.handleListFiles("many", recursive));
    EXPECT_EQ(At(cut, "count"), base::Value(500.0));
    EXPECT_EQ(At(cut, "truncated"), base::Value(true));
  }
  // Recursive names are relative, a folder before its contents; links are listed, not followed.
  fs::create_directories(root_ + "/tree/d");
  Put(root_ + "/tree/d/x.txt", "abc");
  fs::create_symlink(dir_ + "/outside", root_ + "/tree/link");
  auto tree = Decode(*h.handleListFiles("tree", true));
  const base::ValueList& entries = *At(tree, "entries").IfList();
  // Three entries show that the link was not followed, since secret.txt behind it would have been
  // a fourth.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(At(entries[0], "name"), base::Value("d"));
  EXPECT_EQ(At(entries[0], "isDir"), base::Value(true));
  EXPECT_EQ(At(entries[1], "name"), base::Value("d/x.txt"));
  EXPECT_EQ(At(entries[1], "size"), base::Value(3.0));
  EXPECT_EQ(At(entries[2], "name"), base::Value("link"));
  EXPECT_EQ(At(entries[2], "isDir"), base::Value(false));
  EXPECT_EQ(At(entries[1], "modifiedAt").AsString().back(), 'Z');
  auto root = Decode(*h.handleListFiles("", false));
  EXPECT_EQ(At(root, "path"), base::Value(""));
  EXPECT_EQ(h.handleListFiles("missing", false).error().Text(), "directory does not exist: missing");
}

}  // namespace
}  // namespace vaxo::mcp
