// A small text table for terminal listings: upper-case headers, a rule of dashes, and left-aligned
// columns as wide as their longest header or cell, two blanks apart.
//
//   auto t = statustable::New({"Service", "Status"});
//   t.Row({"Web Interface", "Running"});
//   t.Print(std::cout);
//
//   SERVICE        STATUS
//   -------------  -------
//   Web Interface  Running
//
// Widths count characters (UTF-8 code points). A Table is a plain value; one thread at a time.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace vaxo::utils::statustable {

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;  // each with exactly headers.size() cells
  std::vector<size_t> widths;                  // per column: its longest header or cell

  // Adds a row: cell i takes values[i]; missing values leave cells empty, surplus values are dropped.
  void Row(const std::vector<std::string>& values);

  // Writes the header line, the rule line and the rows, each ending in "\n"; nothing when there are no
  // headers. Header and row lines lose their trailing blanks; the rule line keeps its shape.
  void Print(std::ostream& out) const;
};

// A table with these headers and no rows.
Table New(std::vector<std::string> headers);

}  // namespace vaxo::utils::statustable
