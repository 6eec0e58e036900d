/*
 * Takes one file out of a multipart request and writes it into a folder the caller names. The name
 * sent with the file is cut to its last element before it is joined to the folder. The file is
 * then opened, given its mode, filled and closed, and the first step that fails decides the error
 * text.
 */
#include "utils/upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/http/bind.h"

namespace vaxo::utils::upload {

namespace base = platform::base;
namespace http = platform::http;
namespace fs = std::filesystem;

namespace {

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked, so each pass drops what went out and sends the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

std::string LastElement(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // A zero byte would end the path early at c_str(), so such a name is refused.
  if (path == "." || path == ".." || path.find('\0') != std::string_view::npos) return "";
  return std::string(path);
}

base::Result<std::string> CreateFile(const http::Request& req, const std::string& folder) {
  auto form = http::ParseMultipart(req);
  if (!form) return base::Fail(form.error());
  const http::FormFile* file = form->File("file");
  if (file == nullptr) return base::Fail("http: no such file");
  std::string name = LastElement(file->filename);
  if (name.empty()) return base::Fail(fmt::format("invalid file name \"{}\"", file->filename));
  std::string path = (fs::path(folder) / name).string();
  // Never through a symbolic link: the file must be the one in the folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // The mode given to open counts only for a new file; fchmod also narrows an existing one, before
  // data goes in.
  base::Status st = ::fchmod(fd, 0600) == 0 ? writeAll(fd, file->data) : base::Fail(std::strerror(errno));
  // close can report a late write error, but an earlier error is kept.
  if (::close(fd) != 0 && st) st = base::Fail(std::strerror(errno));
  if (!st) return base::Fail(fmt::format("write {}: {}", path, st.error().Text()));
  return name;
}

}  // namespace vaxo::utils::upload
