// Files: from a folder on disk and from files compiled into the program.
//
// A file handler takes the path to serve from the route's "*" parameter (the whole request path when
// the route has none), decodes its %XX escapes once and cleans it as an absolute path ("." and ".."
// resolved, never above "/"), so "/static/../x" and "/resources/%2e%2e/x" stay inside. On disk the
// cleaned path is joined to the folder and the canonical result (symlinks resolved) must still lie inside
// the folder's canonical path; anything else, like a missing file, is 404 {"message":"Not Found"}.
// A folder is answered by its "index.html" (no listings).
//
// Answers carry the content type by extension, "Last-Modified", "Accept-Ranges: bytes"; a GET or HEAD
// with "If-Modified-Since" at or after the modification time (whole seconds) is answered 304; a single
// "Range: bytes=a-b" (also "a-" and "-n") is answered 206 with "Content-Range", an unsatisfiable one 416
// with "Content-Range: bytes */<size>"; several ranges get the whole file (200).
//
//   router->GET("/resources/*", http::ServeDir(app_dir), {token_check});
//   router->GET("/static/*", http::ServeEmbedded(web_files, {.prefix = "/static"}));
//   router->GET("/*", http::SinglePage(index_html));
//
// Handlers are safe to call from many threads at once; disk reads happen on the worker threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace vaxo::platform::http {

// A file compiled into the program. With `gzip` set, a whole-file GET or HEAD from a client whose
// "Accept-Encoding" names gzip is answered with those bytes and "Content-Encoding: gzip" (a range is
// always cut from `data`); every answer then carries "Vary: Accept-Encoding". With `etag` set, answers
// carry it as "ETag" and a GET or HEAD whose "If-None-Match" names it (or "*") is answered 304.
struct EmbeddedFile {
  std::string_view data;  // must outlive every handler that serves it (static storage)
  int64_t mod_time = 0;   // Unix seconds; 0 sends no Last-Modified
  std::string_view gzip;  // `data` compressed as one gzip member; empty: served as it is
  std::string_view etag;  // the quoted entity tag (W/"..." or "..."); empty: none
};
// Embedded files by their absolute path ("/index.html", "/static/js/app.js").
using EmbeddedFiles = std::map<std::string, EmbeddedFile, std::less<>>;

struct FileOptions {
  // Put in front of the cleaned path before the lookup ("/static" serves "/static/app.js" for "app.js").
  std::string prefix;
  // The page that answers for a folder.
  std::string index = "index.html";
  // "Cache-Control" of every answer (200, 206, 304); empty sends none.
  std::string cache_control;
};

// Cleans an absolute path: "." and ".." resolved (never above "/"), repeated slashes merged, no
// trailing slash. Always begins with "/".
std::string CleanPath(std::string_view path);

// The content type for a file name by its extension ("text/css; charset=utf-8"); for an unknown
// extension, "text/plain; charset=utf-8" when `head` is UTF-8 text, else "application/octet-stream".
std::string ContentTypeFor(std::string_view name, std::string_view head = {});

// "Mon, 02 Jan 2006 15:04:05 GMT" for Unix seconds, and back (also the obsolete RFC 850 and asctime
// forms when reading). Returns nullopt for a text that is none of these.
std::string FormatHTTPDate(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// Serves the files under the folder `root`.
Handler ServeDir(std::string root, FileOptions options = {});
// Serves embedded files (the map is shared, not copied).
Handler ServeEmbedded(std::shared_ptr<const EmbeddedFiles> files, FileOptions options = {});
// Answers one embedded file for `req` (what ServeEmbedded does once it has found it).
Response ServeEmbeddedFile(const Request& req, std::string_view name, const EmbeddedFile& file,
                           const FileOptions& options = {});

struct SinglePageOptions {
  // Answer only requests that accept HTML ("Accept" absent or naming text/html, text/* or */*); others
  // get 404 {"message":"Not Found"}.
  bool html_only = false;
};
// Answers `page` with 200 "text/html; charset=UTF-8" (the fallback of a single-page web UI).
Handler SinglePage(std::string page, SinglePageOptions options = {});

// Answers `data` for `req` with the conditional and range rules above.
Response ServeContent(const Request& req, std::string_view name, int64_t mod_time, std::string_view data);

}  // namespace vaxo::platform::http
