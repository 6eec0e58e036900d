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
#include "platform/json/writer.h"
#include "platform/text/number.h"
#include "rlog/rlog.h"
#include "webm/internal.h"

namespace vaxo::webm {

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

constexpr std::string_view kPairFailed = "Error while loading ssl certificates";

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
  if (!secure) {
    SetTLSFlag(false);
    rlog::Trace(7, "webm.restart", "{}", secure.error());
    return http::StatusError(500);
  }
  if (*secure) {
    // A pair that cannot be loaded would bring the server back on plain HTTP after a restart that was
    // answered as a success: refuse it here and keep serving as now.
    const Paths paths = CurrentPaths();
    auto pair = CheckKeyPair((fs::path(paths.cert_dir) / configs::GetString("webm", "SSLCert")).string(),
                             (fs::path(paths.cert_dir) / configs::GetString("webm", "SSLKey")).string());
    if (!pair) {
      rlog::Trace(7, "webm.restart", "Error while loading certificates, {}", pair.error());
      rlog::Error("webm.restart", "Error while loading ssl certificates, the server keeps its mode");
      return http::JSONString(500, kPairFailed);
    }
  }
  SetTLSFlag(*secure);
  // The answer goes out first: the stop lets it finish before it closes the connection.
  ScheduleRestart();
  return http::JSONString(200, "Restart Management interface successful");
}

http::Response getWebMSSLInfo(http::Request&) {
  // The names are those of uploads, chosen by the uploader: written as JSON strings, never pasted.
  return http::Text(200, fmt::format(R"({{"isSSL":{}, "certPath":{}, "keyPath":{}}})", TLSFlag(),
                                     json::Quote(configs::GetString("webm", "SSLCert")),
                                     json::Quote(configs::GetString("webm", "SSLKey"))));
}

}  // namespace vaxo::webm
