// The static routes: the embedded web UI, the application and web-app folders, and the single-page
// fallback.
//
// Web-app pages are written by MCP clients, which need no sign-in, so they must never run with the UI's
// origin: every answer under /webapps carries a Content-Security-Policy "sandbox" without
// allow-same-origin, which gives the page an origin of its own (also when it is opened as a page of its
// own, not in the UI's frame). It can then neither read the UI's storage, where the token is kept, nor
// call the REST routes as the signed-in user. The UI itself runs under a policy that allows only its own
// files, its own inline import map and its own server.
//
// The UI's files go out compressed (gzip at level 9, made once for each file on its first request, so that
// a start does not spend its time packing files nobody may ask for) with an entity tag. The index page
// names them under a version segment, "/static/v-<digest of every file>/app/main.js":
// such an answer may be kept for a year, since another build has another version and so other URLs
// (relative imports inside the modules keep the segment). The index page itself and files asked for
// without the current version are revalidated by their tag on each use.

#include <openssl/evp.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"
#include "jwtutils/middleware.h"
#include "platform/http/middleware.h"
#include "platform/http/static.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "webm/internal.h"
#include "webui/webui.h"

namespace vaxo::webm {

namespace fs = std::filesystem;

namespace {

// The web UI as served: its files with their compressed bytes and tags, the version that names this set
// of files, and the index page that asks for them under that version.
// A file's compressed copy, made on first use; empty when compressing would not make it smaller.
class LazyGzip {
 public:
  std::string_view Get(std::string_view data) const {
    std::call_once(once_, [&] {
      if (!http::GzipCompress(data, 9, &packed_) || packed_.size() >= data.size()) packed_.clear();
    });
    return packed_;
  }

 private:
  mutable std::once_flag once_;
  mutable std::string packed_;
};

struct ServedUI {
  std::deque<std::string> bytes;  // the tags (a deque never moves its strings)
  std::map<std::string, LazyGzip, std::less<>> gzip;  // by path: the files worth compressing
  std::shared_ptr<http::EmbeddedFiles> files = std::make_shared<http::EmbeddedFiles>();
  std::string version;  // "v-" and 12 hex digits
  std::string index;    // index.html with every "/static/ URL under the version
};

std::string HexDigest(std::string_view data, size_t hex_digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) size = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size && out.size() < hex_digits; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool Compressible(std::string_view path) {
  for (std::string_view ext : {".js", ".mjs", ".css", ".html", ".json", ".txt", ".svg"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

// Made once: the files live as long as the program.
const ServedUI& EmbeddedUI() {
  static const ServedUI* ui = [] {
    auto* u = new ServedUI;
    std::string digests;
    for (const webui::WebFile& f : webui::Files()) {
      http::EmbeddedFile file{f.data, f.mod_time};
      const std::string digest = HexDigest(f.data, 32);
      digests += f.path;
      digests += digest;
      file.etag = u->bytes.emplace_back("W/\"" + digest.substr(0, 20) + "\"");
      if (Compressible(f.path)) u->gzip.try_emplace(std::string(f.path));
      u->files->emplace(std::string(f.path), file);
    }
    u->version = "v-" + HexDigest(digests, 12);
    if (const webui::WebFile* index = webui::Find("/index.html")) {
      const std::string from = "\"/static/", to = "\"/static/" + u->version + "/";
      u->index = std::string(index->data);
      for (size_t pos = 0; (pos = u->index.find(from, pos)) != std::string::npos; pos += to.size()) {
        u->index.replace(pos, from.size(), to);
      }
    }
    return u;
  }();
  return *ui;
}

constexpr std::string_view kKeepForAYear = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

// GET /static/*: a file of the UI, under the current version (kept for a year), under another version (an
// old page asking after an upgrade: today's file, revalidated) or without one (revalidated).
http::Handler ServeUIFiles(const ServedUI& ui) {
  return [&ui](http::Request& req) -> http::Response {
    std::string_view rest = req.Param("*");
    bool current = false;
    if (rest.starts_with("v-")) {
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return http::StatusError(404);
      current = rest.substr(0, slash) == ui.version;
      rest.remove_prefix(slash + 1);
    }
    auto wanted = http::PathUnescape(rest);
    if (!wanted || wanted->find('\0') != std::string::npos) return http::StatusError(404);
    const std::string cleaned = http::CleanPath("/" + *wanted);
    const std::string key = "/static" + (cleaned == "/" ? std::string() : cleaned);
    auto it = ui.files->find(key);
    if (it == ui.files->end()) it = ui.files->find(key + "/index.html");
    if (it == ui.files->end()) return http::StatusError(404);
    http::FileOptions options;
    options.cache_control = std::string(current ? kKeepForAYear : kRevalidate);
    http::EmbeddedFile file = it->second;
    if (auto packed = ui.gzip.find(it->first); packed != ui.gzip.end()) file.gzip = packed->second.Get(file.data);
    return http::ServeEmbeddedFile(req, it->first, file, options);
  };
}

// Sets "Cache-Control" on every answer.
http::Middleware WithCacheControl(std::string_view value) {
  return [value](http::Handler next) -> http::Handler {
    return [value, next = std::move(next)](http::Request& req) {
      http::Response res = next(req);
      res.headers.Set("Cache-Control", std::string(value));
      return res;
    };
  };
}

// Adds `value` as the answer's Content-Security-Policy.
http::Middleware WithPolicy(std::string value) {
  return [value = std::move(value)](http::Handler next) -> http::Handler {
    return [value, next = std::move(next)](http::Request& req) {
      http::Response res = next(req);
      res.headers.Set("Content-Security-Policy", value);
      return res;
    };
  };
}

// Whether the file that `cleaned` names under `dir` is an administrator's: every file whose name begins
// with the database's (the database itself and its rollback journal, which holds old pages with password
// hashes and secrets), the error-event file, the trace key, the configuration file, the route table
// file, the logs (any "*.log" file, also rotated and packed ones, and the debug and NotifyLogs folders),
// anything under the certificate folders (private keys), and any file the server keeps private (not
// readable by others: profile exports among them). A user reads the rest: reports, web-app files.
// Compared after symbolic links are resolved, as the file server resolves them.
bool ForAdministrators(const std::string& dir, const std::string& cleaned) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(dir), ec);
  if (ec) return true;
  const fs::path target = fs::weakly_canonical(base / fs::path(cleaned).relative_path(), ec);
  if (ec) return true;
  const fs::path db = fs::path(flags::Get().DBFile);
  const fs::path db_path = fs::weakly_canonical(db.is_absolute() ? db : base / db, ec);
  if (!ec && target.parent_path() == db_path.parent_path() &&
      target.filename().string().starts_with(db_path.filename().string())) {
    return true;
  }
  std::vector<fs::path> named = {base / "excache.dat", base / "trace.key", base / flags::kConfigFileName};
  if (const char* routes = std::getenv("VAXO_ROUTES_FILE"); routes != nullptr && *routes != '\0') {
    named.emplace_back(routes);
  }
  for (const fs::path& f : named) {
    if (target == fs::weakly_canonical(f, ec)) return true;
  }
  const std::string t = target.string();
  for (std::string_view folder : {"certificates", "debug", "NotifyLogs"}) {
    const std::string f = (base / folder).string();
    if (t == f || t.starts_with(f + "/")) return true;
  }
  const std::string name = target.filename().string();
  if (name.ends_with(".log") || name.find(".log.") != std::string::npos) return true;
  const fs::file_status st = fs::status(target, ec);
  return !ec && fs::is_regular_file(st) && (st.permissions() & fs::perms::others_read) == fs::perms::none;
}

// The hashes of the page's inline scripts (the import map), as script sources of a policy.
std::string InlineScriptSources(std::string_view page) {
  std::string out;
  size_t pos = 0;
  while ((pos = page.find("<script", pos)) != std::string_view::npos) {
    const size_t tag_end = page.find('>', pos);
    if (tag_end == std::string_view::npos) break;
    const std::string_view tag = page.substr(pos, tag_end - pos);
    const size_t close = page.find("</script>", tag_end);
    if (close == std::string_view::npos) break;
    pos = close;
    if (tag.find(" src=") != std::string_view::npos) continue;
    const std::string_view body = page.substr(tag_end + 1, close - tag_end - 1);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr) != 1) continue;
    out += " 'sha256-";
    platform::json::AppendBase64(&out, digest, size);
    out += '\'';
  }
  return out;
}

std::string UIPolicy(std::string_view index_page) {
  return "default-src 'self'; script-src 'self'" + InlineScriptSources(index_page) +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; frame-src 'self'; "
         "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";
}

constexpr std::string_view kWebAppPolicy = "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads";

}  // namespace

base::Status configStaticRoutes(http::Router& root, const http::Middleware& token) {
  const webui::WebFile* index = webui::Find("/index.html");
  if (index == nullptr) {
    rlog::Trace(7, "webm.assets", "Error in reading index.html from VFS, {}", "open index.html: file does not exist");
    rlog::Warning("webm.assets", "Error in reading index.html from VFS");
    return base::Fail("open index.html: file does not exist");
  }
  const Paths paths = CurrentPaths();
  const ServedUI& ui = EmbeddedUI();
  const http::Middleware ui_policy = WithPolicy(UIPolicy(ui.index));

  root.GET("/static/*", ServeUIFiles(ui), {ui_policy});
  // Any token holder reads the application folder, but only an administrator the files holding secrets,
  // the configuration and the logs.
  const std::string app_dir = paths.app_dir.empty() ? "." : paths.app_dir;
  root.GET("/resources/*",
           [app_dir, files = http::ServeDir(app_dir)](http::Request& req) {
             auto wanted = http::PathUnescape(req.Param("*"));
             if (!wanted || ForAdministrators(app_dir, http::CleanPath("/" + *wanted))) {
               auto who = jwtutils::GetUserContextFromJWT(req);
               if (!who || !who->admin) return http::HttpError{403, "Access denied"}.ToResponse();
             }
             return files(req);
           },
           {token, WithPolicy(std::string(kWebAppPolicy))});
  root.GET("/webapps/*", http::ServeDir(paths.webapps_dir), {WithPolicy(std::string(kWebAppPolicy))});
  // Browsers ask for the site icon on their own; this UI has none, and the index page is no icon.
  root.GET("/favicon.ico", [](http::Request&) { return http::StatusError(404); });
  root.GET("/*", http::SinglePage(ui.index), {ui_policy, WithCacheControl(kRevalidate), http::Gzip({})});
  return base::Ok();
}

}  // namespace vaxo::webm
