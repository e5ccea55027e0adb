#pragma once
// Column-aligned text tables: every column but the last is padded to its
// widest cell plus two spaces; the last column is written as is.
#include <string>
#include <vector>

namespace cmdline {

class Table {
 public:
  void addRow(std::vector<std::string> cells);
  std::string render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace cmdline
