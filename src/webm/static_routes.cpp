// The static routes: the embedded web UI, the application and web-app folders, and the single-page
// fallback.
//
// Web-app pages are written by MCP clients, which need no sign-in, so they must never run with the UI's
// origin: every answer under /webapps carries a Content-Security-Policy "sandbox" without
// allow-same-origin, which gives the page an origin of its own (also when it is opened as a page of its
// own, not in the UI's frame). It can then neither read the UI's storage, where the token is kept, nor
// call the REST routes as the signed-in user. The UI itself runs under a policy that allows only its own
// files, its own inline import map and its own server.

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "flags/flags.h"
#include "jwtutils/middleware.h"
#include "platform/http/static.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "webm/internal.h"
#include "webui/webui.h"

namespace vaxo::webm {

namespace fs = std::filesystem;

namespace {

// The embedded files by path, made once: they live as long as the program.
std::shared_ptr<const http::EmbeddedFiles> EmbeddedUI() {
  static const std::shared_ptr<const http::EmbeddedFiles> files = [] {
    auto m = std::make_shared<http::EmbeddedFiles>();
    for (const webui::WebFile& f : webui::Files()) m->emplace(std::string(f.path), http::EmbeddedFile{f.data, f.mod_time});
    return m;
  }();
  return files;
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

// Whether the file that `cleaned` names under `dir` holds secrets: the database (password hashes and
// stored passwords), the error-event file, the trace key, or anything under the certificate folders
// (private keys). Compared after symbolic links are resolved, as the file server resolves them.
bool HoldsSecrets(const std::string& dir, const std::string& cleaned) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(dir), ec);
  if (ec) return true;
  const fs::path target = fs::weakly_canonical(base / fs::path(cleaned).relative_path(), ec);
  if (ec) return true;
  const fs::path db = fs::path(flags::Get().DBFile);
  for (const fs::path& f : {db.is_absolute() ? db : base / db, base / "excache.dat", base / "trace.key"}) {
    if (target == fs::weakly_canonical(f, ec)) return true;
  }
  const std::string certs = (base / "certificates").string();
  const std::string t = target.string();
  return t == certs || t.starts_with(certs + "/");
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
  const http::Middleware ui_policy = WithPolicy(UIPolicy(index->data));

  // The embedded tree keeps these files under "/static", so the request path is looked up as it is.
  root.GET("/static/*", http::ServeEmbedded(EmbeddedUI(), {.prefix = "/static"}), {ui_policy});
  // Any token holder reads the application folder, but only an administrator the files holding secrets.
  const std::string app_dir = paths.app_dir.empty() ? "." : paths.app_dir;
  root.GET("/resources/*",
           [app_dir, files = http::ServeDir(app_dir)](http::Request& req) {
             auto wanted = http::PathUnescape(req.Param("*"));
             if (!wanted || HoldsSecrets(app_dir, http::CleanPath("/" + *wanted))) {
               auto who = jwtutils::GetUserContextFromJWT(req);
               if (!who || !who->admin) return http::HttpError{403, "Access denied"}.ToResponse();
             }
             return files(req);
           },
           {token, WithPolicy(std::string(kWebAppPolicy))});
  root.GET("/webapps/*", http::ServeDir(paths.webapps_dir), {WithPolicy(std::string(kWebAppPolicy))});
  root.GET("/*", http::SinglePage(std::string(index->data)), {ui_policy});
  return base::Ok();
}

}  // namespace vaxo::webm
