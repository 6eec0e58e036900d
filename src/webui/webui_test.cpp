/*
 * Checks the embedded table against the web folder of the source tree, which must still be there
 * when the test runs.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vaxo::webui {
namespace {

TEST(WebUITest, IndexPageIsEmbeddedByteForByte) {
  const WebFile* index = Find("/index.html");
  ASSERT_NE(index, nullptr);
  auto source = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "web" / "index.html";
  // Binary mode stops line endings being converted, so the comparison covers the exact bytes.
  std::ifstream f(source, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(index->data, ss.str());
  EXPECT_GT(index->mod_time, 0);
  EXPECT_EQ(Find("/nothing.html"), nullptr);
  for (const auto& file : Files()) {
    EXPECT_TRUE(file.path == "/index.html" || file.path.starts_with("/static/")) << file.path;
  }
}

}  // namespace
}  // namespace vaxo::webui
