// The web server's own routes served in process: the static routes, the resources behind the token check
// and the uploads.

#include <openssl/evp.h>
#include <sys/stat.h>

#include "platform/http/router.h"
#include "platform/json/writer.h"
#include "webm/test_fixture.h"
#include "webui/webui.h"

namespace vaxo::webm {
namespace {

namespace fs = std::filesystem;

// The server's own routes only; the whole table is tested by start-up, which lists the packages' routes.
class RoutesTest : public testing::RoutesFixture {};

// Paths that no other route claims get the index page without a token. "/v1x/devices" begins with
// the letters of "/v1" but lies outside that group, so the token check must not catch it.
TEST_F(RoutesTest, SinglePageFallbackAnswersTheIndexPage) {
  const webui::WebFile* index = webui::Find("/index.html");
  ASSERT_NE(index, nullptr);
  for (const char* target : {"/", "/any/page", "/users", "/v1x/devices"}) {
    http::Response r = Serve("GET", target, false);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_NE(r.body.find("<title>Vaxo</title>"), std::string::npos) << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=UTF-8") << target;
    // The page has to be revalidated on each visit, since it names the versioned files: a stale
    // copy would keep asking for those of an earlier build.
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache") << target;
  }
  // The icon browsers ask for by themselves is not a page.
  http::Response icon = Serve("GET", "/favicon.ico", false);
  EXPECT_EQ(icon.status, 404);
  // The status alone would not show that the page's text was left out of the answer.
  EXPECT_EQ(icon.body.find("<title>"), std::string::npos);
}

// The page names its files under the version of this build, kept for a year; they go out compressed,
// with a tag, and the policy's hash still matches the page's inline import map.
TEST_F(RoutesTest, UIFilesAreVersionedCompressedAndTagged) {
  const std::string page = Serve("GET", "/", false).body;
  const size_t at = page.find("\"/static/v-");
  ASSERT_NE(at, std::string::npos) << page;
  EXPECT_EQ(page.find("\"/static/app/"), std::string::npos) << "every file is named under the version";
  // The offset 9 skips the opening quote and "/static/", so `"/static/v-0123456789ab/app/main.js"`
  // yields "v-0123456789ab". The version is read from the page because it changes with the build.
  const std::string version = page.substr(at + 9, page.find('/', at + 9) - at - 9);
  const std::string main_js = "/static/" + version + "/app/main.js";
  ASSERT_NE(page.find(main_js), std::string::npos) << page;
  // The embedded files are looked up without a version; the server has to take that segment out of
  // the path to find them.
  const webui::WebFile* file = webui::Find("/static/app/main.js");
  ASSERT_NE(file, nullptr);

  http::Response plain = Serve("GET", main_js, false);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, file->data);
  // 31536000 seconds are 365 days. Such long caching works because changed files are named under
  // another version.
  EXPECT_EQ(plain.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(plain.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  // Kept for the If-None-Match requests below. The W/ prefix marks a weak tag, which promises
  // equivalent content and not equal bytes.
  const std::string etag(plain.headers.Get("ETag"));
  EXPECT_TRUE(etag.starts_with("W/\"")) << etag;

  http::Response packed = Serve("GET", main_js, false, {{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.headers.Get("Content-Encoding"), "gzip");
  // Tells caches to keep the packed and the plain answer apart; otherwise a client that cannot
  // unpack gzip might be handed the packed one.
  EXPECT_EQ(packed.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_TRUE(packed.body.starts_with("\x1f\x8b")) << "a gzip member";
  EXPECT_LT(packed.body.size(), file->data.size());

  // Other names for the same file. Each has to give today's bytes and accept today's tag, while
  // the caching differs. In the last one "app/../app" folds back to the current versioned path, so
  // it keeps the year.
  struct Case {
    std::string target;
    std::string cache;
  } cases[] = {
      {"/static/app/main.js", "no-cache"},                 // no version: revalidated
      {"/static/v-0123456789ab/app/main.js", "no-cache"},  // an older page's version: today's file, revalidated
      {"/static/" + version + "/app/../app/main.js", "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    http::Response r = Serve("GET", c.target, false);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, file->data) << c.target;
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache) << c.target;
    // The tag came from the current versioned name, yet it must match under these names too, so
    // that revalidating costs a 304 and no body.
    EXPECT_EQ(Serve("GET", c.target, false, {{"If-None-Match", etag}}).status, 304) << c.target;
  }
  // A version with nothing after it, one without even the slash, and an unknown file. None may
  // fall through to the single-page fallback, which would answer 200 with HTML where a script was
  // asked for.
  for (const char* target : {"/static/v-0123/", "/static/" "v-abc", "/static/none.js"}) {
    EXPECT_EQ(Serve("GET", target, false).status, 404) << target;
  }

  // The policy allows the page's inline import map, as rewritten, by its hash.
  const size_t open = page.find("<script type=\"importmap\">");
  ASSERT_NE(open, std::string::npos);
  // The hash covers exactly the text between the tags, white space included, as browsers compute
  // it. A single character more or less gives another digest.
  const size_t body = page.find('>', open) + 1;
  const std::string map = page.substr(body, page.find("</script>", body) - body);
  unsigned char digest[32];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(map.data(), map.size(), digest, &size, EVP_sha256(), nullptr), 1);
  // A hash source is written in single quotes. The closing quote is added in the search, so that
  // the whole Base64 text has to match and not just its beginning.
  std::string want = "'sha256-";
  platform::json::AppendBase64(&want, digest, size);
  // Copied into a string within the statement, because the temporary response is destroyed at its
  // end.
  const std::string policy(Serve("GET", main_js, false).headers.Get("Content-Security-Policy"));
  EXPECT_NE(policy.find(want + "'"), std::string::npos) << policy;
}

TEST_F(RoutesTest, ResourcesNeedATokenAndStayInsideTheApplicationFolder) {
  testing::WriteFile(dir_ + "/notes.txt", "inside");
  // The name continues that of the folder: for a folder "/tmp/x" the file is "/tmp/x-secret.txt".
  // A check that merely compared the beginning of the path as text would let it through.
  const std::string secret = dir_ + "-secret.txt";  // beside the application folder, not in it
  testing::WriteFile(secret, "outside");
  const std::string escape = "/resources/../" + fs::path(secret).filename().string();
  // A missing token gives 400, a path that leaves the folder 404. The encoded dots show that the
  // path is judged after decoding. The last target names a file that exists, but outside webapps,
  // which is open without a token.
  struct Case {
    std::string target;
    bool token;
    int status;
  } cases[] = {
      {"/resources/notes.txt", false, 400},
      {"/resources/notes.txt", true, 200},
      {escape, true, 404},
      {"/resources/%2e%2e/" + fs::path(secret).filename().string(), true, 404},
      {"/webapps/../notes.txt", false, 404},
  };
  for (const auto& c : cases) {
    http::Response r = Serve("GET", c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.target;
  }
  // Removed by hand, as it lies beside `dir_` and would not go with it.
  fs::remove(secret);
}

// The files are created first, so that a 403 is about the right to read and not about a missing
// file. Different signs of a secret are covered: the name, the folder, the file's mode and the
// target of a link.
TEST_F(RoutesTest, FilesHoldingSecretsAreForAdministratorsOnly) {
  testing::WriteFile(dir_ + "/notes.txt", "inside");
  testing::WriteFile(dir_ + "/excache.dat", "errors");
  testing::WriteFile(dir_ + "/trace.key", "key");
  testing::WriteFile(dir_ + "/certificates/webm/key.pem", "PRIVATE");
  // The database's rollback journal, the configuration, logs, and a file kept private (a profile export).
  testing::WriteFile(dir_ + "/trvaxo.dat-journal", "old pages");
  testing::WriteFile(dir_ + "/trvaxo.toml", "[AppConfig]");
  testing::WriteFile(dir_ + "/out.log", "log");
  fs::create_directories(dir_ + "/debug/sig");
  fs::create_directories(dir_ + "/NotifyLogs");
  testing::WriteFile(dir_ + "/debug/sig/debug.log.1", "log");
  testing::WriteFile(dir_ + "/NotifyLogs/mail.txt", "mail");
  testing::WriteFile(dir_ + "/export.json", "{}");
  // Readable and writable by its owner alone, mode 0600. This is what sets the export apart from
  // notes.txt and report.csv, which stay open to signed-in users.
  fs::permissions(dir_ + "/export.json", fs::perms::owner_read | fs::perms::owner_write);
  testing::WriteFile(dir_ + "/report.csv", "a,b");
  // A harmless name in a harmless folder that leads to the database: the decision has to follow
  // the link and not trust the requested name.
  fs::create_symlink(dir_ + "/trvaxo.dat", dir_ + "/webapps/copy.bin");
  const std::string user = Token("plain", false);
  const std::string admin = Token("boss", true);
  // Several targets are other spellings of a protected path: "%74" is the letter t, and the "."
  // and ".." segments fold away. The path must be decoded and resolved before the rule is applied.
  for (const char* target :
       {"/resources/trvaxo.dat", "/resources/excache.dat", "/resources/trace.key", "/resources/%74race.key",
        "/resources/webapps/../trvaxo.dat", "/resources/./certificates/webm/key.pem", "/resources/certificates/",
        "/resources/webapps/copy.bin", "/resources/trvaxo.dat-journal", "/resources/trvaxo.toml",
        "/resources/out.log", "/resources/debug/sig/debug.log.1", "/resources/NotifyLogs/mail.txt",
        "/resources/export.json"}) {
    // The fixture's own token is left out, since the header given here says whose request it is.
    http::Response r = Serve("GET", target, false, {{"Authorization", "Bearer " + user}});
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, R"({"message":"Access denied"})") << target;
    r = Serve("GET", target, false, {{"Authorization", "Bearer " + admin}});
    // Just the absence of the refusal is checked, because the list also holds a folder, for which
    // no particular answer is laid down here.
    EXPECT_NE(r.status, 403) << target;
  }
  // One exact status, so that the loop above cannot pass merely because administrators get 404 for
  // everything.
  EXPECT_EQ(Serve("GET", "/resources/trace.key", false, {{"Authorization", "Bearer " + admin}}).status, 200);
  for (const char* target : {"/resources/notes.txt", "/resources/report.csv"}) {
    EXPECT_EQ(Serve("GET", target, false, {{"Authorization", "Bearer " + user}}).status, 200) << target;
  }
}

// Web-app pages come from MCP clients, who need no sign-in: they get an origin of their own, whatever
// frames them, and the UI allows only its own scripts (its inline import map by hash).
TEST_F(RoutesTest, WebAppPagesAreSandboxedAndTheUIHasAPolicy) {
  fs::create_directories(dir_ + "/webapps/app");
  testing::WriteFile(dir_ + "/webapps/app/index.html", "<p>app</p>");
  // A page, its folder and a missing file: the sandbox has to be on the error answer as well.
  for (const char* target : {"/webapps/app/index.html", "/webapps/app/", "/webapps/none.html"}) {
    http::Response r = Serve("GET", target, false);
    const std::string policy(r.headers.Get("Content-Security-Policy"));
    EXPECT_TRUE(policy.starts_with("sandbox allow-scripts")) << target << ": " << policy;
    // With allow-same-origin the sandboxed page would regain the server's origin, and its scripts
    // could reach what the UI stores there.
    EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos) << target;
  }
  // "/webapps-dashboard" shares its first letters with the web-app folder but is a page of the UI,
  // so it needs the UI's policy and no sandbox.
  for (const char* target : {"/", "/webapps-dashboard", "/static/app/main.js"}) {
    const std::string policy(Serve("GET", target, false).headers.Get("Content-Security-Policy"));
    EXPECT_NE(policy.find("default-src 'self'; script-src 'self' 'sha256-"), std::string::npos) << target << ": " << policy;
    EXPECT_NE(policy.find("frame-ancestors 'self'"), std::string::npos) << target;
  }
}

TEST_F(RoutesTest, UploadsKeepTheLastNameElementPrivately) {
  const std::string cert_dir = dir_ + "/certificates/webm";
  // The file name sent by the client is cut to its last element: "../../etc/server.crt" becomes
  // "server.crt" and "dir/" becomes "dir". ".." leaves no name, and a part not called "file" is
  // not taken; both are answered with 500.
  struct Case {
    const char* route;
    const char* field;
    const char* filename;
    int status;
    const char* answer;
    const char* stored;  // the file in the certificate folder and the setting's value; "" when refused
  } cases[] = {
      {"/v1/webm/cert", "file", "../../etc/server.crt", 200, R"("Upload certificate successful")", "server.crt"},
      {"/v1/webm/key", "file", "C:/keys/server.key", 200, R"("Upload key successful")", "server.key"},
      {"/v1/webm/cert", "upload", "other.crt", 500, R"("Upload certificate failed")", ""},
      {"/v1/webm/key", "file", "..", 500, R"("Upload key failed")", ""},
      {"/v1/webm/key", "file", "dir/", 200, R"("Upload key successful")", "dir"},
  };
  for (const auto& c : cases) {
    std::string body;
    // Fills `body` and returns the matching content type, so it has to run before the request is
    // put together.
    std::string type = testing::MultipartBody(c.field, c.filename, "PEM DATA", &body);
    http::Response r = Serve("POST", c.route, true, {{"Content-Type", type}}, body);
    EXPECT_EQ(r.status, c.status) << c.filename;
    EXPECT_EQ(r.body, c.answer) << c.filename;
    // A refused upload has no stored name, hence no file or setting to look at.
    if (*c.stored == '\0') continue;
    std::string path = cert_dir + "/" + c.stored;
    EXPECT_EQ(testing::ReadFile(path), "PEM DATA") << c.filename;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be exactly read and write for the
    // owner, as a private key may be among the uploads.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.filename;
    // The setting holds the bare name, not the path. The cases run in order, so each success
    // replaces the value of the one before.
    EXPECT_EQ(configs::GetString("webm", std::string_view(c.route).ends_with("cert") ? "SSLCert" : "SSLKey"), c.stored);
  }
  // Two levels above the certificate folder is `dir_`, so this is where "../../etc/server.crt"
  // would have landed had its path been followed.
  EXPECT_FALSE(fs::exists(dir_ + "/etc"));
}

TEST_F(RoutesTest, UploadNeverWritesThroughASymbolicLink) {
  const std::string outside = dir_ + "/outside.pem";
  testing::WriteFile(outside, "keep me");
  // The link lies inside the certificate folder and "link.pem" is a proper last element, so the
  // name rule lets it pass. The refusal has to come from the way the file is written.
  fs::create_symlink(outside, dir_ + "/certificates/webm/link.pem");
  std::string body;
  std::string type = testing::MultipartBody("file", "link.pem", "EVIL", &body);
  http::Response r = Serve("POST", "/v1/webm/cert", true, {{"Content-Type", type}}, body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"("Upload certificate failed")");
  // The status alone would not do: the target could have been emptied or overwritten before the
  // upload failed.
  EXPECT_EQ(testing::ReadFile(outside), "keep me");
}

// Trailing slashes are dropped before the last element is taken, so "dir//" gives "dir". Nothing
// is resolved: "a/.." gives an empty name and not the parent. An empty result means there is no
// usable name. A backslash is an ordinary character and stays in the name.
TEST(LastElementTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"cert.pem", "cert.pem"}, {"a/b/c.pem", "c.pem"}, {"/abs/k.pem", "k.pem"}, {"../x", "x"},
               {"dir//", "dir"},         {"", ""},               {".", ""},             {"..", ""},
               {"a/..", ""},             {"///", ""},            {"a\\b.pem", "a\\b.pem"}};
  for (const auto& c : cases) EXPECT_EQ(LastElement(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vaxo::webm
