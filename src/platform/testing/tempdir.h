// A scratch folder for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vaxo::platform::testing {

class TempDir {
 public:
  // A new, empty folder under $TMPDIR (/tmp when unset), named "<prefix>-XXXXXX". Aborts the test program
  // when none can be made: no test can go on without it.
  explicit TempDir(std::string_view prefix = "vaxo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // `name` inside the folder.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace vaxo::platform::testing
