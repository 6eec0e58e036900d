/*
 * Exercises path cleaning, HTTP dates, content types and the handlers that serve files from a
 * folder on disk or from memory. Requests are built by hand and passed to a Router or straight to
 * a handler, and the returned Response is checked for status, headers and body without opening a
 * socket. The disk tests share a fixture that builds a fresh folder tree for each test, serves it
 * under /resources and deletes it afterwards. Table-driven cases print their input or a label on
 * failure, so the broken row can be found.
 */
#include "platform/http/static.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http/middleware.h"
#include "platform/http/open_file.h"
#include "platform/http/router.h"

namespace vaxo::platform::http {
namespace {

namespace fs = std::filesystem;

// A ".." removes the segment before it but cannot climb above the root: in "/a/b/../../../c" the
// first two drop b and a, the third finds nothing to drop, and the result is "/c". Only a whole
// segment of one or two dots is special, so "..b" and "..." stay ordinary names. Empty input
// becomes "/".
TEST(Static, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},          {"", "/"},           {"/a/b/", "/a/b"},    {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},   {"/../x", "/x"},      {"/../../..", "/"},
      {"/a/b/../../../c", "/c"}, {"/a/..b", "/a/..b"}, {"/.../x", "/.../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Static, HTTPDates) {
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT");  // past 2038
  // The three date forms HTTP knows must give the same second, including the one with a two-digit
  // year (06 read as 2006) and the one that names no zone.
  EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(ParseHTTPDate("Monday, 02-Jan-06 15:04:05 GMT"), 1136214245);
  EXPECT_EQ(ParseHTTPDate("Mon Jan  2 15:04:05 2006"), 1136214245);
  // Unreadable dates, a zone other than GMT among them, give nullopt and not 0, because 0 is
  // itself a valid time, the start of 1970.
  EXPECT_EQ(ParseHTTPDate("Mon, 02 Jan 2006 15:04:05 UTC"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
  EXPECT_EQ(ParseHTTPDate(""), std::nullopt);
}

// A folder with files, a sub-folder with an index page, and symbolic links leaving the folder.
class DiskFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders;
    // remove_all clears what an interrupted run with the same id may have left.
    base_ = fs::temp_directory_path() / ("vaxo-http-static-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "app";
    // The directories must exist before Write is called, since an ofstream creates a file but not
    // its parent folders.
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    Write(root_ / "a.txt", "0123456789");
    Write(root_ / "sub" / "index.html", "<p>sub</p>");
    Write(base_ / "secret.txt", "secret");
    Write(base_ / "outside" / "x.txt", "outside");
    // Two links lead out of root_, one to a file and one to a directory, while inner-link.txt
    // points to a file within it; the first two must be refused and the last one served.
    fs::create_symlink(base_ / "secret.txt", root_ / "link.txt");
    fs::create_directory_symlink(base_ / "outside", root_ / "outdir");
    fs::create_symlink(root_ / "a.txt", root_ / "inner-link.txt");
    router_.GET("/resources/*", ServeDir(root_.string()));
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& data) { std::ofstream(p) << data; }

  // Sends the path exactly as given, percent escapes included, so decoding and cleaning happen in
  // the code under test.
  Response Get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = "GET";
    req.path = std::move(path);
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    return router_.Serve(req);
  }

  // The bytes a file answer would send.
  static std::string Body(const Response& r) {
    // Without an open file the answer already holds its bytes in body. Otherwise the part
    // described by offset and length is read: for "bytes=2-4" that is 3 bytes from offset 2,
    // "234".
    if (!r.file) return r.body;
    std::string out(static_cast<size_t>(r.file->length()), '\0');
    ssize_t n = ::pread(r.file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset()));
    // A failed read (-1) gives an empty string and a short read is cut to what arrived, so either
    // shows up as a mismatch in the caller's comparison.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  fs::path base_, root_;
  Router router_;
};

// Both plain and percent-encoded ways of leaving the folder must end in 404, whether they use ".."
// or a link.
TEST_F(DiskFiles, TraversalAndSymlinksStayInside) {
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/resources/a.txt", 200, "0123456789"},
      {"/resources/sub", 200, "<p>sub</p>"},
      {"/resources/sub/", 200, "<p>sub</p>"},
      {"/resources/inner-link.txt", 200, "0123456789"},
      {"/resources/../secret.txt", 404, nullptr},
      {"/resources/%2e%2e/secret.txt", 404, nullptr},
      {"/resources/..%2fsecret.txt", 404, nullptr},
      {"/resources/%2e%2e/app/a.txt", 404, nullptr},  // cleans to /app/a.txt, which the folder lacks
      {"/resources/link.txt", 404, nullptr},
      {"/resources/outdir/x.txt", 404, nullptr},
      {"/resources/missing", 404, nullptr},
      {"/resources/a.txt%00.png", 404, nullptr},
      {"/resources/%zz", 404, nullptr},
      {"/resources/", 404, nullptr},  // a folder without an index page
  };
  for (const auto& c : cases) {
    Response r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // A null body in the table means that the row does not compare file content; 404 rows are
    // checked against the JSON message below.
    if (c.body != nullptr) {
      EXPECT_EQ(Body(r), c.body) << c.path;
    }
    // A refused path and a missing file must look alike to the client, so both are held to the
    // same message.
    if (c.status == 404) {
      EXPECT_EQ(r.body, R"({"message":"Not Found"})") << c.path;
    }
  }
}

TEST_F(DiskFiles, RangesAndConditionalRequests) {
  struct stat st{};
  // The modification time is read back from the disk, as the file was only just written; without
  // it the expected headers below cannot be built, hence ASSERT.
  ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &st), 0);
  std::string modified = FormatHTTPDate(st.st_mtime);
  // One second is the smallest step an HTTP date can express, so this is the nearest time that
  // counts as older than the file.
  std::string earlier = FormatHTTPDate(st.st_mtime - 1);

  // The file has 10 bytes, offsets 0 to 9. "bytes=-3" means the last three, starting at 10 - 3 =
  // 7; an end past the file is cut to 9, and a suffix longer than the file covers all of it yet
  // still answers 206. A start at 10 lies past the last byte and gives 416.
  struct Case {
    const char* header;
    std::string value;
    int status;
    const char* body;
    // Compared in every row; an empty string stands for an answer without the header.
    const char* content_range;
  } cases[] = {
      {"Range", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"Range", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"Range", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"Range", "bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"Range", "bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"Range", "bytes=10-", 416, nullptr, "bytes */10"},
      {"Range", "bytes=5-2", 416, nullptr, "bytes */10"},
      {"Range", "bytes=-0", 416, nullptr, "bytes */10"},
      {"Range", "items=1-2", 416, nullptr, "bytes */10"},
      {"Range", "bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
      {"If-Modified-Since", modified, 304, "", ""},
      {"If-Modified-Since", earlier, 200, "0123456789", ""},
      {"If-Modified-Since", "garbage", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Response r = Get("/resources/a.txt", {{c.header, c.value}});
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.value;
    if (c.body != nullptr) {
      EXPECT_EQ(Body(r), c.body) << c.header << ": " << c.value;
    }
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.header << ": " << c.value;
  }
  Response full = Get("/resources/a.txt");
  EXPECT_EQ(full.headers.Get("Last-Modified"), modified);
  EXPECT_EQ(full.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // A range for an older copy (If-Range names another time) gets the whole file.
  Response stale = Get("/resources/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", earlier}});
  // The If-Range date does not match the file's time, so the Range header is dropped: joining two
  // new bytes to an older copy would give the client a mixed file.
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(Body(stale), "0123456789");
}

// Files held in memory and a catch-all page share one router, which shows where one route ends and
// the other begins.
TEST(Static, EmbeddedFilesAndSinglePage) {
  // The stored names include the /static prefix. "/secret.txt" is in the set but outside that
  // prefix, so no request below may receive its bytes.
  auto files = std::make_shared<EmbeddedFiles>(EmbeddedFiles{
      {"/index.html", {"<html>app</html>", 1700000000}},
      {"/static/js/app.js", {"console.log(1)", 1700000000}},
      {"/static/docs/index.html", {"<p>docs</p>", 1700000000}},
      {"/secret.txt", {"top", 1700000000}},
  });
  Router r;
  r.GET("/static/*", ServeEmbedded(files, {.prefix = "/static"}));
  // Paths outside /static get the page. A missing file under /static must still be a 404 and not
  // fall through to here, or a script request would be answered with HTML.
  r.GET("/*", SinglePage("<html>app</html>"));

  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* type;
  } cases[] = {
      {"/static/js/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/static/docs", 200, "<p>docs</p>", "text/html; charset=utf-8"},
      {"/static/../secret.txt", 404, R"({"message":"Not Found"})", "application/json; charset=UTF-8"},
      {"/static/%2e%2e/secret.txt", 404, R"({"message":"Not Found"})", "application/json; charset=UTF-8"},
      {"/static/missing.js", 404, R"({"message":"Not Found"})", "application/json; charset=UTF-8"},
      {"/any/page", 200, "<html>app</html>", "text/html; charset=UTF-8"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    Response res = r.Serve(req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
    // The comparison is exact down to letter case: file answers write the charset as "utf-8",
    // while the page and the JSON error write "UTF-8".
    EXPECT_EQ(res.headers.Get("Content-Type"), c.type) << c.path;
  }

  Request cached;
  cached.method = "GET";
  cached.path = "/static/js/app.js";
  // A date equal to the file's own time already counts as unmodified; the file need not be older
  // than it.
  cached.headers.Set("If-Modified-Since", FormatHTTPDate(1700000000));
  EXPECT_EQ(r.Serve(cached).status, 304);

  // With html_only the page goes only to clients whose Accept header lists text/html, so an API
  // client with a mistyped address gets a 404 and no HTML.
  Handler html_only = SinglePage("<html/>", {.html_only = true});
  Request json_client;
  json_client.method = "GET";
  json_client.headers.Set("Accept", "application/json");
  EXPECT_EQ(html_only(json_client).status, 404);
  json_client.headers.Set("Accept", "text/html,application/xhtml+xml");
  EXPECT_EQ(html_only(json_client).status, 200);
}

// A file carried with its compressed bytes and an entity tag: which bytes, headers and status each
// client gets.
TEST(Static, EmbeddedGzipAndEntityTags) {
  const std::string data = "console.log('a long enough script');";
  std::string packed;
  // The cases below compare against packed, so the test stops here if compression fails.
  ASSERT_TRUE(GzipCompress(data, 9, &packed));
  // The fields are the plain bytes, the modification time, the gzip bytes and a weak entity tag.
  const EmbeddedFile file{data, 1700000000, packed, R"(W/"abc")"};
  const FileOptions options{.cache_control = "no-cache"};
  // A weight of zero refuses gzip however it is written, "q=0" or "q=0.000", and applies only to
  // the coding it follows. If-None-Match ignores the weak mark, so "abc" matches W/"abc".
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool gzip;  // the compressed bytes answered
  } cases[] = {
      {"plain client", {}, 200, false},
      {"gzip client", {{"Accept-Encoding", "br, gzip, deflate"}}, 200, true},
      {"gzip refused", {{"Accept-Encoding", "gzip;q=0, identity"}}, 200, false},
      {"gzip weighted", {{"Accept-Encoding", "gzip;q=0.5"}}, 200, true},
      {"zero written long", {{"Accept-Encoding", "deflate, gzip; q=0.000"}}, 200, false},
      {"refused once, offered again", {{"Accept-Encoding", "x-gzip;q=0, gzip"}}, 200, true},
      {"quality of another coding", {{"Accept-Encoding", "gzip, br;q=0"}}, 200, true},
      {"name cut short", {{"Accept-Encoding", "gzi"}}, 200, false},
      {"range cut from the plain bytes", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-6"}}, 206, false},
      {"tag held", {{"Accept-Encoding", "gzip"}, {"If-None-Match", R"("x", W/"abc")"}}, 304, false},
      {"strong form of the tag", {{"If-None-Match", R"("abc")"}}, 304, false},
      {"any tag", {{"If-None-Match", "*"}}, 304, false},
      // An old tag wins over a date that would say "not modified".
      {"other tag", {{"If-None-Match", R"(W/"old")"}, {"If-Modified-Since", FormatHTTPDate(1800000000)}}, 200, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = "/static/app.js";
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    Response r = ServeEmbeddedFile(req, "/static/app.js", file, options);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.headers.Get("ETag"), R"(W/"abc")") << c.what;
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache") << c.what;
    // Vary is expected on plain answers too: the bytes depend on Accept-Encoding, and a cache must
    // not hand one client's variant to another.
    EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding") << c.what;
    EXPECT_EQ(r.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "") << c.what;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.gzip ? packed : data) << c.what;
    }
    // "bytes=0-6" includes both ends, hence 7 bytes, "console". Offsets count in the plain data,
    // so the answer must carry no Content-Encoding even though gzip was accepted.
    if (c.status == 206) {
      EXPECT_EQ(r.body, data.substr(0, 7)) << c.what;
    }
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << c.what;
    }
  }
  // A file without either is answered as before: no Vary, no tag.
  Request req;
  req.method = "GET";
  req.headers.Set("Accept-Encoding", "gzip");
  // Neither compressed bytes nor a tag are given here, so a client that accepts gzip still gets
  // the plain data.
  Response r = ServeEmbeddedFile(req, "/x.js", EmbeddedFile{data, 0});
  EXPECT_EQ(r.body, data);
  EXPECT_FALSE(r.headers.Has("Vary"));
  EXPECT_FALSE(r.headers.Has("ETag"));
}

TEST(Static, ContentTypes) {
  // The extension is matched without regard to case.
  EXPECT_EQ(ContentTypeFor("a/b/STYLE.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeFor("x.woff2"), "font/woff2");
  // A name without an extension is judged by its content: readable text becomes text/plain, binary
  // bytes the generic type.
  EXPECT_EQ(ContentTypeFor("notes", "plain words"), "text/plain; charset=utf-8");
  // The explicit length is needed because the data begins with a zero byte, at which a C string
  // would end with length 0.
  EXPECT_EQ(ContentTypeFor("blob", std::string_view("\x00\x01\x02", 3)), "application/octet-stream");
}

}  // namespace
}  // namespace vaxo::platform::http
