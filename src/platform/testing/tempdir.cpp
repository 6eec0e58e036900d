/*
 * Makes a uniquely named folder with mkdtemp on construction and deletes its whole tree on
 * destruction.
 */
#include "platform/testing/tempdir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace vaxo::platform::testing {

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  tmpl += "/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so it needs a writable, NUL-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace vaxo::platform::testing
