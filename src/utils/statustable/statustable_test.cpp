#include "utils/statustable/statustable.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vaxo::utils::statustable {
namespace {

std::string Printed(const Table& t) {
  std::ostringstream out;
  t.Print(out);
  return out.str();
}

TEST(StatusTableTest, ColumnsWidenToTheLongestCell) {
  Table t = New({"Service", "Type", "Status"});
  t.Row({"MCP Server", "Integration", "Running"});
  t.Row({"tcp-1", "Data Collector", "Stopped"});  // 14 characters under "Type"
  EXPECT_EQ(t.widths, (std::vector<size_t>{10, 14, 7}));
  EXPECT_EQ(Printed(t),
            "SERVICE     TYPE            STATUS\n"
            "----------  --------------  -------\n"
            "MCP Server  Integration     Running\n"
            "tcp-1       Data Collector  Stopped\n");
}

TEST(StatusTableTest, RowsTakeAsManyCellsAsThereAreHeaders) {
  Table t = New({"A", "Info"});
  t.Row({"only"});                 // missing cell stays empty; the line loses its trailing blanks
  t.Row({"x", "y", "dropped"});    // surplus value dropped
  t.Row({"µ°", ""});               // widths count characters, not bytes
  EXPECT_EQ(Printed(t),
            "A     INFO\n"
            "----  ----\n"
            "only\n"
            "x     y\n"
            "µ°\n");
  // The rule line keeps its blanks even when the last header is short.
  Table empty_last = New({"Name", ""});
  EXPECT_EQ(Printed(empty_last), "NAME\n----  \n");
}

TEST(StatusTableTest, NoHeadersPrintNothing) {
  Table t = New({});
  t.Row({"ignored"});
  EXPECT_EQ(Printed(t), "");
}

}  // namespace
}  // namespace vaxo::utils::statustable
