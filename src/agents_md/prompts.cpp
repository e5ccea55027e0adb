/*
 * Implements the agents-md questions. LineInput reads bytes straight from the stream's buffer and
 * splits them into lines. ask writes a prompt and trims the next line. The prompt functions turn
 * answers into instance choices, datasource names and a namespace. Each question takes exactly one
 * line, so the order in which promptForContext calls them decides which line answers which
 * question. After the input has ended, every ask returns an empty string, which each caller reads
 * as a skipped answer.
 */
#include "agents_md/prompts.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <charconv>

namespace agents_md {

namespace {

// Longest answer line accepted; anything longer ends the input.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Trims ASCII whitespace only. A string with no other characters gives an empty view, and once
// first is found find_last_not_of cannot return npos.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Folds only ASCII letters. std::ranges::equal returns false for different lengths before it
// compares any character.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// There is always at least one piece: "" gives {""} and "a," gives {"a", ""}. The pieces are views
// into s, so the caller's text must outlive them.
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t comma = s.find(',');
    pieces.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    s.remove_prefix(comma + 1);
  }
}

// The flush makes the prompt visible before the read blocks. When the input has ended, the answer
// is "".
std::string ask(LineInput& input, std::ostream& out, std::string_view prompt) {
  out << prompt << std::flush;
  auto line = input.next();
  return line ? std::string(trim(*line)) : std::string();
}

}  // namespace

// Bytes are taken with sbumpc from the buffer, bypassing the stream's formatting and state flags.
// ended_ is sticky, so every later call also returns nullopt.
std::optional<std::string> LineInput::next() {
  if (ended_) return std::nullopt;
  std::streambuf* buf = in_.rdbuf();
  std::string line;
  bool sawAny = false;
  for (int c = buf->sbumpc(); c != std::char_traits<char>::eof(); c = buf->sbumpc()) {
    sawAny = true;
    if (c == '\n') break;
    // The limit is checked before a byte is stored. A line of exactly kMaxLineBytes bytes is
    // accepted, while one more byte ends the input for good, and the rest of the stream is never
    // read.
    if (line.size() == kMaxLineBytes) {
      ended_ = true;
      return std::nullopt;
    }
    line.push_back(static_cast<char>(c));
  }
  // sawAny tells an empty line ("\n" gives "") apart from the end of the stream. A last line
  // without a line feed is still returned.
  if (!sawAny) {
    ended_ = true;
    return std::nullopt;
  }
  // Only one trailing carriage return is removed, which turns a CR LF ending into a plain line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<InstanceChoice> parseInstanceSelection(std::string_view answer, const std::vector<InstanceChoice>& choices,
                                                   std::ostream& err) {
  // "all" counts only as the whole answer. In "all, 1" it is an ordinary piece and is reported as
  // invalid.
  if (equalsIgnoringCase(trim(answer), "all")) return choices;
  std::vector<InstanceChoice> chosen;
  std::vector<bool> taken(choices.size(), false);
  for (std::string_view raw : splitCommas(answer)) {
    std::string_view piece = trim(raw);
    std::size_t number = 0;
    // from_chars rejects a leading sign or space and reports values too large for size_t. The end
    // check rejects "2.0" and "1 2". An empty piece also fails, so ", ," reports two empty
    // selections.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty() || number < 1 ||
        number > choices.size()) {
      fmt::print(err, "skipping invalid selection: {}\n", piece);
      continue;
    }
    // taken is indexed by number - 1, so a repeated number is dropped without any message and the
    // first occurrence keeps its place.
    if (taken[number - 1]) continue;
    taken[number - 1] = true;
    chosen.push_back(choices[number - 1]);
  }
  return chosen;
}

std::vector<InstanceChoice> promptForInstances(LineInput& input, std::ostream& out, std::ostream& err,
                                               const std::vector<InstanceEntry>& entries) {
  if (entries.empty()) return {};
  std::vector<InstanceEntry> sorted = entries;
  // The numbers shown are positions in the sorted list, and choices is built in that same order,
  // so a number always maps to the entry printed beside it.
  std::ranges::sort(sorted, {}, &InstanceEntry::name);
  std::vector<InstanceChoice> choices;
  out << "Configured Tesmiro instances:\n\n";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // "*" marks the current entry and a space marks the others, e.g. "  * 2) prod  <url>".
    fmt::print(out, "  {} {}) {}  {}\n", sorted[i].current ? "*" : " ", i + 1, sorted[i].name, sorted[i].url);
    choices.push_back({sorted[i].name, sorted[i].url});
  }
  out << "\n";
  std::string answer =
      ask(input, out, "Include in AGENTS.md? Enter numbers separated by commas, 'all', or press Enter to skip: ");
  // An empty answer, from Enter or from ended input, skips parsing, so nothing is written to err.
  if (answer.empty()) return {};
  return parseInstanceSelection(answer, choices, err);
}

std::vector<std::string> promptCSV(LineInput& input, std::ostream& out, std::string_view prompt) {
  std::vector<std::string> values;
  const std::string answer = ask(input, out, prompt);
  for (std::string_view piece : splitCommas(answer)) {
    piece = trim(piece);
    if (!piece.empty()) values.emplace_back(piece);
  }
  return values;
}

std::string promptLine(LineInput& input, std::ostream& out, std::string_view prompt) { return ask(input, out, prompt); }

AgentMDTemplateData promptForContext(LineInput& input, std::ostream& out, std::ostream& err,
                                     const std::vector<InstanceEntry>& entries) {
  AgentMDTemplateData data;
  // Instances are asked first. With no entries nothing is listed or read, so the first line
  // answers the datasource question.
  data.instances = promptForInstances(input, out, err, entries);
  data.datasources = promptCSV(input, out,
                               "Default datasource names, comma-separated (e.g. tesmirocloud-metrics, "
                               "tesmirocloud-logs) — press Enter to skip: ");
  data.namespaceName = promptLine(input, out, "Default namespace (e.g. backend-prod, my-app) — press Enter to skip: ");
  return data;
}

}  // namespace agents_md
