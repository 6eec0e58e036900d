// The static routes: the embedded web UI, the application and web-app folders, and the single-page
// fallback.

#include <memory>
#include <string>

#include "platform/http/static.h"
#include "rlog/rlog.h"
#include "webm/internal.h"
#include "webui/webui.h"

namespace vaxo::webm {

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

}  // namespace

base::Status configStaticRoutes(http::Router& root, const http::Middleware& token) {
  const webui::WebFile* index = webui::Find("/index.html");
  if (index == nullptr) {
    rlog::Trace(7, "webm.assets", "Error in reading index.html from VFS, {}", "open index.html: file does not exist");
    rlog::Warning("webm.assets", "Error in reading index.html from VFS");
    return base::Fail("open index.html: file does not exist");
  }
  const Paths paths = CurrentPaths();

  // The embedded tree keeps these files under "/static", so the request path is looked up as it is.
  root.GET("/static/*", http::ServeEmbedded(EmbeddedUI(), {.prefix = "/static"}));
  root.GET("/resources/*", http::ServeDir(paths.app_dir.empty() ? "." : paths.app_dir), {token});
  root.GET("/webapps/*", http::ServeDir(paths.webapps_dir));
  root.GET("/*", http::SinglePage(std::string(index->data)));
  return base::Ok();
}

}  // namespace vaxo::webm
