#pragma once
// The Markdown files of the renderer's tests (TA_MARKDOWN_TESTDATA), in name order,
// joined by blank lines: the reply text the rendering benchmarks repeat.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string markdownCorpus() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(TA_MARKDOWN_TESTDATA))
    if (e.path().extension() == ".md" && e.path().filename() != "README.md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    all += s.str() + "\n\n";
  }
  return all;
}
