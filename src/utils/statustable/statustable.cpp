/*
 * Builds a text table in steps: New and Row store the cells and keep a running maximum width per
 * column, so Print lays out the lines without measuring the columns again. Header and cell lines
 * share one padding routine, while the rule is made straight from the widths.
 */
#include "utils/statustable/statustable.h"

#include <algorithm>

namespace vaxo::utils::statustable {

namespace {

// Characters in a UTF-8 text: every byte that does not continue a sequence.
size_t Length(const std::string& s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx: "µ°" is four bytes but counts 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void Line(std::ostream& out, const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    line += cells[i];
    size_t len = Length(cells[i]);
    // The test keeps the unsigned subtraction from wrapping when a cell is wider than its width.
    if (len < widths[i]) line.append(widths[i] - len, ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out << line << '\n';
}

}  // namespace

Table New(std::vector<std::string> headers) {
  Table t;
  t.headers = std::move(headers);
  for (const std::string& h : t.headers) t.widths.push_back(Length(h));
  return t;
}

void Table::Row(const std::vector<std::string>& values) {
  std::vector<std::string> row(headers.size());
  for (size_t i = 0; i < row.size() && i < values.size(); ++i) {
    row[i] = values[i];
    widths[i] = std::max(widths[i], Length(row[i]));
  }
  rows.push_back(std::move(row));
}

void Table::Print(std::ostream& out) const {
  if (headers.empty()) return;
  std::vector<std::string> upper = headers;
  for (std::string& h : upper) {
    for (char& c : h) {
      // Only ASCII letters change, one byte for one, so the stored widths still fit.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  Line(out, upper, widths);
  std::string rule;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) rule += "  ";
    rule.append(widths[i], '-');
  }
  out << rule << '\n';
  for (const auto& row : rows) Line(out, row, widths);
}

}  // namespace vaxo::utils::statustable
