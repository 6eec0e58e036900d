// The TLS routes: certificate and key uploads, the restart that switches between HTTP and HTTPS, and the
// TLS information.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "configs/configs.h"
#include "platform/http/bind.h"
#include "platform/text/number.h"
#include "rlog/rlog.h"
#include "webm/internal.h"

namespace vaxo::webm {

namespace {

namespace fs = std::filesystem;

// One upload route: the file named by `setting` is replaced by the uploaded one.
http::Response Upload(http::Request& req, std::string_view setting, bool cert, std::string_view failed,
                      std::string_view done) {
  const Paths paths = CurrentPaths();
  std::error_code ec;
  if (fs::exists(cert ? paths.cert_path : paths.key_path, ec)) {
    // The stored name is always a plain file name (the uploads store nothing else).
    std::string old = LastElement(configs::GetString("webm", setting));
    if (!old.empty()) fs::remove(fs::path(paths.cert_dir) / old, ec);
  }
  auto name = createFile(req, paths.cert_dir);
  if (!name) {
    rlog::Trace(7, "webm.upload", "{}, {}", failed, name.error());
    return http::JSONString(500, failed);
  }
  configs::SetString("webm", setting, *name);
  return http::JSONString(200, done);
}

}  // namespace

http::Response getWebmSSLCertificate(http::Request& req) {
  return Upload(req, "SSLCert", true, "Upload certificate failed", "Upload certificate successful");
}

http::Response getWebmSSLKey(http::Request& req) {
  return Upload(req, "SSLKey", false, "Upload key failed", "Upload key successful");
}

http::Response restartWebM(http::Request& req) {
  auto secure = platform::text::ParseBool(req.Query("secure"));
  SetTLSFlag(secure.value_or(false));
  if (!secure) {
    rlog::Trace(7, "webm.restart", "{}", secure.error());
    return http::StatusError(500);
  }
  // The answer goes out first: the stop lets it finish before it closes the connection.
  ScheduleRestart();
  return http::JSONString(200, "Restart Management interface successful");
}

http::Response getWebMSSLInfo(http::Request&) {
  return http::Text(200, fmt::format(R"({{"isSSL":{}, "certPath":"{}", "keyPath":"{}"}})", TLSFlag(),
                                     configs::GetString("webm", "SSLCert"), configs::GetString("webm", "SSLKey")));
}

}  // namespace vaxo::webm
