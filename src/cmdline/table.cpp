/*
 * Renders the rows added so far as column-aligned text, one line per row.
 */
#include "cmdline/table.h"

#include "base/quote.h"

#include <algorithm>

namespace cmdline {
namespace {

// Width in characters (code points), as a terminal shows most text.
std::size_t textWidth(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto d = base::decodeUtf8(std::string_view(s).substr(i));
    // A zero decoded length still advances one byte, so the loop always ends and each undecodable
    // byte counts as one.
    i += d.length ? d.length : 1;
    ++n;
  }
  return n;
}

}  // namespace

void Table::addRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

std::string Table::render() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_)
    for (std::size_t c = 0; c + 1 < row.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], textWidth(row[c]));
    }
  std::string out;
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      out += row[c];
      if (c + 1 < row.size()) out.append(widths[c] - textWidth(row[c]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace cmdline
