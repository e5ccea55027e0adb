#pragma once
// The interactive questions of agents-md: which configured instances,
// datasources and namespace the generated guidance should name.
//
// Answers are read one line at a time; once the input ends (or a line is
// longer than 64 KiB) every further answer is empty, so a closed standard
// input simply skips the questions.
#include "agents_md/templates.h"

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agents_md {

// Lines from a stream, without their line ending.
class LineInput {
 public:
  explicit LineInput(std::istream& in) : in_(in) {}
  // The next line, or nullopt once the input has ended.
  std::optional<std::string> next();

 private:
  std::istream& in_;
  bool ended_ = false;
};

// A configured instance as offered for selection.
struct InstanceEntry {
  std::string name;
  std::string url;
  bool current = false;
};

// Parses an answer such as "2, 1" or "all" against `choices`. Pieces that are
// not decimal numbers from 1 to choices.size() are reported on `err` as
// "skipping invalid selection: %s" and skipped; repeated numbers count once;
// the result keeps the order in which the numbers were given.
std::vector<InstanceChoice> parseInstanceSelection(std::string_view answer, const std::vector<InstanceChoice>& choices,
                                                   std::ostream& err);

// Lists `entries` (sorted by name) and asks which to include. Asks nothing
// and returns none when there are no entries.
std::vector<InstanceChoice> promptForInstances(LineInput& input, std::ostream& out, std::ostream& err,
                                               const std::vector<InstanceEntry>& entries);

// Writes `prompt` and splits the trimmed answer at commas, dropping empty pieces.
std::vector<std::string> promptCSV(LineInput& input, std::ostream& out, std::string_view prompt);

// Writes `prompt` and returns the trimmed answer.
std::string promptLine(LineInput& input, std::ostream& out, std::string_view prompt);

// Asks for instances, datasources and namespace, in that order.
AgentMDTemplateData promptForContext(LineInput& input, std::ostream& out, std::ostream& err,
                                     const std::vector<InstanceEntry>& entries);

}  // namespace agents_md
