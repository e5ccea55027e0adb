/*
 * Tests of the prompts. parseInstanceSelection is run on a table of answers, and both the chosen
 * names and the exact error text are checked. promptForContext is fed whole input streams, and the
 * tests check the written prompts, the trimming of answers, and what closed, short or oversized
 * input does. Each case builds fresh streams and a fresh LineInput, because a LineInput that has
 * ended stays ended.
 */
#include "agents_md/prompts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace agents_md {
namespace {

// Reduces choices to their names so that expectations can be plain string lists.
std::vector<std::string> names(const std::vector<InstanceChoice>& chosen) {
  std::vector<std::string> out;
  for (const auto& c : chosen) out.push_back(c.name);
  return out;
}

TEST(ParseInstanceSelection, StrictNumbersInGivenOrder) {
  const std::vector<InstanceChoice> choices = {{"a", "https://a"}, {"b", "https://b"}, {"c", "https://c"}};
  struct Case {
    const char* answer;
    std::vector<std::string> want;
    const char* err;
  };
  // Traced for "2, 2, 9, x, 1": 2 picks b, the second 2 is dropped silently, 9 is out of range and
  // x is not a number (both reported), and 1 picks a, giving {b, a}. The last number is one more
  // than the largest 64-bit value, so from_chars reports it out of range.
  const Case cases[] = {
      {"2, 2, 9, x, 1", {"b", "a"}, "skipping invalid selection: 9\nskipping invalid selection: x\n"},
      {"ALL", {"a", "b", "c"}, ""},
      {"aLl", {"a", "b", "c"}, ""},
      {"3,1", {"c", "a"}, ""},
      {"0, -1, +2, 2.0, 1 2, 0x1, 18446744073709551617",
       {},
       "skipping invalid selection: 0\nskipping invalid selection: -1\nskipping invalid selection: +2\n"
       "skipping invalid selection: 2.0\nskipping invalid selection: 1 2\nskipping invalid selection: 0x1\n"
       "skipping invalid selection: 18446744073709551617\n"},
      {"all, 1", {"a"}, "skipping invalid selection: all\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::ostringstream err;
    auto chosen = parseInstanceSelection(c.answer, choices, err);
    EXPECT_EQ(names(chosen), c.want);
    EXPECT_EQ(err.str(), c.err);
  }
  std::ostringstream err;
  // The chosen entry carries its URL, not only its name.
  EXPECT_EQ(parseInstanceSelection("3", choices, err)[0].url, "https://c");
}

TEST(PromptForContext, AsksEachQuestionAndTrimsTheAnswers) {
  const std::vector<InstanceEntry> entries = {{"prod", "https://tesmiro.example.com", true},
                                              {"dev", "https://dev.tesmiro.example.com", false}};
  // The first line ends in CR LF, and its pieces carry spaces around them. The second line has an
  // empty piece and a trailing comma, both of which are dropped. The third line is trimmed to
  // "shop".
  std::istringstream in(" 2 , 1\r\n  tesmirocloud-metrics, , tesmirocloud-logs ,\n  shop  \n");
  std::ostringstream out, err;
  LineInput input(in);
  auto data = promptForContext(input, out, err, entries);
  // The listing is sorted by name, so dev is 1 and prod is 2, and the answer "2, 1" picks prod and
  // then dev.
  EXPECT_EQ(out.str(),
            "Configured Tesmiro instances:\n\n"
            "    1) dev  https://dev.tesmiro.example.com\n"
            "  * 2) prod  https://tesmiro.example.com\n\n"
            "Include in AGENTS.md? Enter numbers separated by commas, 'all', or press Enter to skip: "
            "Default datasource names, comma-separated (e.g. tesmirocloud-metrics, tesmirocloud-logs) — press Enter "
            "to skip: "
            "Default namespace (e.g. backend-prod, my-app) — press Enter to skip: ");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(names(data.instances), (std::vector<std::string>{"prod", "dev"}));
  EXPECT_EQ(data.instances[0].url, "https://tesmiro.example.com");
  EXPECT_EQ(data.datasources, (std::vector<std::string>{"tesmirocloud-metrics", "tesmirocloud-logs"}));
  EXPECT_EQ(data.namespaceName, "shop");
}

TEST(PromptForContext, EndOfInputOrNoInstancesMeansEmptyAnswers) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<InstanceEntry> entries;
    std::vector<std::string> instances, datasources;
  };
  const std::vector<InstanceEntry> one = {{"prod", "https://p", false}};
  // "1" without a line feed still answers the first question. The 64 KiB + 1 byte line ends the
  // input, so the "1" and "ds" lines after it are never read.
  const Case cases[] = {
      {"closed input", "", one, {}, {}},
      {"input ends after the first answer", "1", one, {"prod"}, {}},
      {"empty answer skips the instances", "\nds\n", one, {}, {"ds"}},
      {"no instances: the first line answers the datasources", "ds\nns\n", {}, {}, {"ds"}},
      {"a line over 64 KiB ends the input", std::string(64 * 1024 + 1, 'x') + "\n1\nds\n", one, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    std::ostringstream out, err;
    LineInput input(in);
    auto data = promptForContext(input, out, err, c.entries);
    EXPECT_EQ(names(data.instances), c.instances);
    EXPECT_EQ(data.datasources, c.datasources);
    // The instance listing is written only when there are entries to list.
    EXPECT_EQ(out.str().find("Configured Tesmiro instances:") != std::string::npos, !c.entries.empty());
    // The namespace prompt is always the last thing written, even after the input has ended,
    // because ask writes its prompt before it reads.
    EXPECT_THAT(out.str(),
                ::testing::EndsWith("Default namespace (e.g. backend-prod, my-app) — press Enter to skip: "));
  }
}

}  // namespace
}  // namespace agents_md
