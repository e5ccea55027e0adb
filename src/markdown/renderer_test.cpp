/*
 * Tests the Markdown renderer from outside: golden files for a sample corpus at three widths,
 * properties checked over that corpus and a list of odd inputs, and exact plain-text results for
 * blocks, inlines, code blocks and tables. The helper `render` sets the process-wide colour
 * profile before every rendering, so whatever a test checks about colours depends on that call
 * coming first. `plain` strips escape sequences so comparisons see only text and layout. When
 * TA_UPDATE_GOLDEN is set, the golden test rewrites the expected files instead of comparing
 * against them.
 */
#include "markdown/markdown.h"

#include "style/color.h"
#include "style/palette.h"
#include "style/style.h"
#include "style/width.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace markdown {
namespace {

namespace fs = std::filesystem;

// The directory comes from the build definition TA_MARKDOWN_TESTDATA. It holds the .md corpus,
// with each file's golden outputs next to it.
const fs::path kTestData = TA_MARKDOWN_TESTDATA;

// Uses non-fatal EXPECTs, so a failed creation or rendering is recorded and the caller still gets
// a string, an empty one, and can go on checking.
std::string render(std::string_view md, int width, style::ColorProfile profile = style::ColorProfile::trueColor) {
  style::setColorProfile(profile);
  auto r = markdownRenderer(width);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  auto out = r->render(md);
  EXPECT_TRUE(out.has_value());
  return out ? *out : std::string();
}

// Compares text and layout only: all escape sequences are removed from the styled output.
std::string plain(std::string_view md, int width) { return style::stripAnsi(render(md, width)); }

// Splits on '\n'. A final line feed adds no empty last line, so "a\n" gives {"a"} and "\n\n" gives
// {"", ""}. Empty text gives no lines.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

using support::readFile;

// Takes only .md files directly inside the test data directory, leaving out README.md. The list is
// sorted because directory_iterator order is unspecified, and the sort keeps test order and traces
// stable.
std::vector<fs::path> corpus() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kTestData))
    if (e.path().extension() == ".md" && e.path().filename() != "README.md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Odd or broken input: none of it may make the renderer fail or drop text.
struct OddCase {
  // Points at string literals in oddCases, so it outlives the returned vector's use.
  std::string_view name;
  // A std::string, so it can hold an embedded NUL and built-up strings.
  std::string text;
};
// The nul-byte case uses the (pointer, length) constructor with 12 ("before" 6 + NUL 1 + "after"
// 5), so the text after the NUL is kept rather than cut at it.
std::vector<OddCase> oddCases() {
  return {
      {"empty", ""},
      {"only spaces", "   \n\n  \t\n"},
      {"unclosed fence", "```python\nprint(1)\nmore code"},
      {"unclosed emphasis", "**bold and *italic and `code"},
      {"broken link", "[text](http://example.com and [other]"},
      {"lone html", "<div class=\"x\"\nstill text"},
      {"header-only table", "| a | b |\n|---|---|"},
      {"table without pipes at the ends", "a | b\n--|--\n1 | 2"},
      {"nul byte", std::string("before\0after", 12)},
      {"invalid utf-8", "caf\xe9 au lait \xff\xfe end"},
      {"escape sequences", "red \x1b[31mtext\x1b[0m and title \x1b]0;pwned\x07 and clip \x1b]52;c;aGk=\x1b\\ done"},
      {"c1 controls",
       "a\xc2\x9b"
       "31m b"},
      {"carriage returns", "line one\r\nline two\r\n\r\n- item\r\n"},
      {"tabs", "\tindented code\n\ttwo\n\nword\tword"},
      {"very long word", std::string(500, 'x') + " tail"},
      {"long url", "see https://example.com/" + std::string(300, 'p') + " now"},
      {"deep quotes", std::string(300, '>') + " deep text"},
      {"deep list",
       [] {
         // Item i is indented 2*i spaces, so each of the 60 items nests one level under the
         // previous one. Item 3, for example, is "      - level3".
         std::string s;
         for (int i = 0; i < 60; ++i)
           s += std::string(static_cast<std::size_t>(2 * i), ' ') + "- level" + std::to_string(i) + "\n";
         return s;
       }()},
      {"deep emphasis", std::string(200, '*') + "core" + std::string(200, '*')},
      {"nested links", "[[[[inner](http://a)](http://b)](http://c)]"},
      {"empty items", "- \n- \n1.\n"},
      {"empty heading", "#\n\n##   \n"},
      {"footnote syntax", "text[^1]\n\n[^1]: the note"},
      {"html comment", "<!-- hidden note -->\n\nvisible"},
      {"setext heading", "Title\n=====\n\nSub\n---"},
      {"wide cjk word", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
      {"emoji sequence",
       "👨‍👩‍👧‍👦👨‍👩‍👧‍👦👨‍👩‍👧‍👦 🇯🇵🇰🇷"},
      {"many columns",
       "|a|b|c|d|e|f|g|h|i|j|k|l|m|n|\n|-|-|-|-|-|-|-|-|-|-|-|-|-|-|\n|1|2|3|4|5|6|7|8|9|10|11|12|13|14|"},
      // A variation selector makes the character before it two cells wide, a space too.
      {"variation selector after a space", "x \uFE0F"},
      {"joining marks at line starts", "- \uFE0Fab \u0301cd\n\n> \uFE0F\u0301 e\n\n|\uFE0F|\n|-|\n|\uFE0Fx|\n|\u200D|"},
      {"joining marks at code line starts", "```\uFE0Fx\n\uFE0Fabcdefghijklmnop\n\u200B\u0301q\n```"},
      {"joining mark after a space in a long code line", "```\nab cd efg \uFE0Fhijklmnopq rs\n```"},
      {"joining mark after a closing string quote in code", "```python\nx = \"ab\"\uFE0Fcdefghijklmnop\n```"},
      {"variation selector in its own text node", "abc]\uFE0F \u263A]\uFE0F\u263A[\uFE0F"},
  };
}

// ASCII words of `text` in order.
std::vector<std::string> words(std::string_view text) {
  // Any byte that std::isalnum rejects ends a word. In the default C locale that is every
  // non-ASCII byte, so "café" in UTF-8 yields "caf".
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    // The cast avoids passing a negative char, which std::isalnum does not accept, for bytes of
    // 0x80 and above.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  // Flushes a word that runs to the end of the text.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Every word of the input appears in the output, in the same order.
void expectNoWordLost(std::string_view input, std::string_view output) {
  // Checks that the input's words are a subsequence of the output's words. Extra output words,
  // such as "image" or an added address, are allowed. With want [a, b] and have [x, a, y, b], j
  // stops at 1 and then at 3.
  const auto want = words(input);
  const auto have = words(output);
  std::size_t j = 0;
  for (const std::string& w : want) {
    while (j < have.size() && have[j] != w) ++j;
    // A failing ASSERT returns only from this helper, so the calling test goes on with its next
    // case.
    ASSERT_LT(j, have.size()) << "lost word \"" << w << "\" in:\n" << output;
    ++j;
  }
}

TEST(Golden, CorpusAtThreeWidths) {
  // In update mode every file is rewritten and nothing is compared.
  const bool update = std::getenv("TA_UPDATE_GOLDEN") != nullptr;
  const auto files = corpus();
  ASSERT_FALSE(files.empty());
  for (const fs::path& md : files) {
    const std::string input = readFile(md);
    for (int width : {40, 80, 120}) {
      SCOPED_TRACE(md.filename().string() + " at " + std::to_string(width));
      const std::string styled = render(input, width);
      const std::string text = style::stripAnsi(styled);
      // For "lists.md" at width 40 this gives "lists.w40" beside the source, and from that
      // "lists.w40.txt" and "lists.w40.ansi".
      const fs::path stem = md.parent_path() / (md.stem().string() + ".w" + std::to_string(width));
      const fs::path textFile = stem.string() + ".txt", ansiFile = stem.string() + ".ansi";
      if (update) {
        // Binary mode keeps line feeds untranslated, so the files match what readFile returns byte
        // for byte.
        std::ofstream(textFile, std::ios::binary) << text;
        std::ofstream(ansiFile, std::ios::binary) << styled;
        continue;
      }
      // The .txt file is checked, and a missing one stops the test, before either file is
      // compared.
      ASSERT_TRUE(fs::exists(textFile)) << textFile << " is missing; see testdata/README.md";
      EXPECT_EQ(text, readFile(textFile));
      EXPECT_EQ(styled, readFile(ansiFile));
    }
  }
}

TEST(MarkdownProperty, NoLineIsWiderThanTheWidth) {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const fs::path& md : corpus()) inputs.emplace_back(md.filename().string(), readFile(md));
  for (const OddCase& c : oddCases()) inputs.emplace_back(std::string(c.name), c.text);
  // Without colours no escape sequence keeps neighbouring pieces apart.
  for (const auto profile : {style::ColorProfile::trueColor, style::ColorProfile::noColor})
    for (const auto& [name, input] : inputs) {
      // The widths include very small ones, down to 1, so wrapping, indentation and borders must
      // give way without any line overflowing.
      for (int width : {1, 2, 3, 4, 5, 7, 8, 10, 13, 20, 27, 33, 40, 57, 76, 80, 100, 120, 160}) {
        SCOPED_TRACE(name + " at " + std::to_string(width) +
                     (profile == style::ColorProfile::noColor ? " without colours" : ""));
        const std::string out = render(input, width, profile);
        // A single wide character cannot be split: at width 1 it takes 2 cells.
        const int limit = std::max(width, 2);
        for (const std::string& line : lines(out)) {
          EXPECT_LE(style::displayWidth(line), limit) << style::stripAnsi(line);
          // Only our own colour codes remain; no control character gets through.
          for (char ch : style::stripAnsi(line)) {
            const auto b = static_cast<unsigned char>(ch);
            ASSERT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int(b) << " in " << style::stripAnsi(line);
          }
        }
      }
    }
}

// At width 1000, words in the odd cases, such as the 500-character one, are not broken across
// lines. A break would split a word in two and look like a lost word.
TEST(MarkdownProperty, OddInputKeepsEveryWord) {
  for (const OddCase& c : oddCases()) {
    SCOPED_TRACE(c.name);
    expectNoWordLost(c.text, plain(c.text, 1000));
  }
  for (const fs::path& md : corpus()) {
    SCOPED_TRACE(md.filename().string());
    const std::string input = readFile(md);
    expectNoWordLost(input, plain(input, 1000));
  }
}

// The width must be positive. An unknown theme name is refused with an invalidInput error rather
// than falling back to a default.
TEST(Markdown, RendererCreation) {
  EXPECT_TRUE(markdownRenderer(1).has_value());
  EXPECT_EQ(markdownRenderer(76)->width(), 76);
  EXPECT_FALSE(markdownRenderer(0).has_value());
  EXPECT_FALSE(markdownRenderer(-4).has_value());
  EXPECT_TRUE(markdownRenderer(80, "light").has_value());
  auto unknown = markdownRenderer(80, "sepia");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, base::Errc::invalidInput);
}

// The 24-bit colours an SGR-styled text uses, as 0xRRGGBB.
std::set<std::uint32_t> coloursIn(std::string_view text) {
  // Reads each SGR sequence ESC [ params m and splits the params on ';', where an empty param
  // counts as 0. Only 24-bit colours are collected. For example, "38;2;255;107;53" gives 0xFF6B35.
  std::set<std::uint32_t> out;
  static const std::regex sgr("\x1b\\[([0-9;]*)m");
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), sgr); it != std::sregex_iterator(); ++it) {
    std::vector<int> p;
    std::stringstream params((*it)[1].str());
    for (std::string part; std::getline(params, part, ';');) p.push_back(part.empty() ? 0 : std::stoi(part));
    // The bound i + 4 < size guarantees the five parameters 38/48, 2, r, g, b are present before
    // reading them.
    for (std::size_t i = 0; i + 4 < p.size(); ++i) {
      if ((p[i] == 38 || p[i] == 48) && p[i + 1] == 2) {
        out.insert(static_cast<std::uint32_t>(p[i + 2] << 16 | p[i + 3] << 8 | p[i + 4]));
        // Skips the colour's own parameters so that an r, g or b value of 38 or 48 is not taken as
        // the start of another colour.
        i += 4;
      }
    }
  }
  return out;
}

// Collects the RGB value of each of the twelve palette colours the theme draws with.
std::set<std::uint32_t> paletteColours(const style::Palette& p) {
  std::set<std::uint32_t> out;
  for (const style::Color& c : {p.accent, p.grey, p.lightGrey, p.blue, p.amber, p.red, p.green, p.violet,
                                p.codeBackground, p.codeText, p.inlineCode, p.inlineCodeBackground})
    out.insert(*c.rgb);
  return out;
}

// The light style draws the same text, with colours from the palette's light variant only.
TEST(Markdown, LightStyleUsesTheLightPalette) {
  // True colour is set so that every colour appears as a 38;2 or 48;2 sequence that coloursIn can
  // read.
  style::setColorProfile(style::ColorProfile::trueColor);
  const auto light = paletteColours(style::palette(style::Background::light));
  for (const fs::path& md : corpus()) {
    SCOPED_TRACE(md.filename().string());
    const std::string input = readFile(md);
    const std::string dark = render(input, 80);
    auto r = markdownRenderer(80, "light");
    ASSERT_TRUE(r.has_value());
    auto styled = r->render(input);
    ASSERT_TRUE(styled.has_value());
    EXPECT_EQ(style::stripAnsi(*styled), style::stripAnsi(dark));
    const auto used = coloursIn(*styled);
    // A non-empty set makes sure the palette check below actually tests something.
    EXPECT_FALSE(used.empty());
    for (std::uint32_t c : used) EXPECT_TRUE(light.contains(c)) << fmt::format("#{:06X} is not a light colour", c);
    // The dark style is untouched by a light one having been drawn.
    EXPECT_EQ(render(input, 80), dark);
  }
}

TEST(Markdown, BlocksAndInlines) {
  struct Case {
    std::string_view name, input;
    int width;
    std::string_view want;  // without colours
  };
  const Case cases[] = {
      {"paragraph wraps", "one two three four five six", 10, "one two\nthree four\nfive six\n"},
      {"soft breaks join", "one\ntwo", 20, "one two\n"},
      {"hard break", "one  \ntwo", 20, "one\ntwo\n"},
      {"blocks separated by a blank line", "# Title\n\ntext\n\n---\n\nend", 10,
       "Title\n━━━━━\n\ntext\n\n──────────\n\nend\n"},
      {"level two underline", "## Sub heading", 40, "Sub heading\n───────────\n"},
      {"level three plain", "### Third", 40, "Third\n"},
      {"link with other address", "[docs](https://x.example/d)", 40, "docs (https://x.example/d)\n"},
      {"link that is its address", "<https://x.example/d> and www.x.example and a@b.example", 80,
       "https://x.example/d and www.x.example and a@b.example\n"},
      {"image", "![a chart](https://x.example/c.png)", 80, "[image: a chart] (https://x.example/c.png)\n"},
      {"image without alt", "![](https://x.example/c.png)", 80, "[image] (https://x.example/c.png)\n"},
      {"bullets by depth", "- a\n  - b\n    - c\n      - d", 40, "• a\n  ◦ b\n    ▪ c\n      ▪ d\n"},
      {"ordered numbers align", "8. a\n9. b\n10. c", 40, " 8. a\n 9. b\n10. c\n"},
      {"parenthesis delimiter", "1) a\n2) b", 40, "1) a\n2) b\n"},
      {"loose list", "- a\n\n- b", 40, "• a\n\n• b\n"},
      {"task list", "- [x] done\n- [ ] open\n1. [x] first", 40, "[x] done\n[ ] open\n\n1. [x] first\n"},
      {"item text wraps under its text", "- alpha beta gamma delta", 13, "• alpha beta\n  gamma delta\n"},
      {"quote", "> one\n>\n> two", 40, "│ one\n│\n│ two\n"},
      {"quote wraps inside its bar", "> alpha beta gamma", 10, "│ alpha\n│ beta\n│ gamma\n"},
      {"html block as text", "<div>\n<b>x</b>\n</div>", 40, "<div>\n<b>x</b>\n</div>\n"},
      {"inline html as text", "a <kbd>C</kbd> b", 40, "a <kbd>C</kbd> b\n"},
      {"strikethrough", "~~gone~~ here", 40, "gone here\n"},
      {"controls are shown, not sent", "a\x1b[2Jb\x07", 40, "a\u241b[2Jb\u2407\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text has no escape sequences, since plain strips them before the comparison.
    EXPECT_EQ(plain(c.input, c.width), c.want);
  }
}

TEST(Markdown, Styles) {
  auto sgr = [](const style::Style& s) { return s.sgr(); };
  const std::string out = render("# One\n\n## Two\n\n**b** *i* ~~s~~ `c` [l](http://x)", 80);
  EXPECT_NE(out.find(style::Style().bold().foreground(style::Color::hex("#FF6B35")).render("One")), std::string::npos);
  EXPECT_NE(out.find(style::Style().bold().foreground(style::Color::hex("#F59E0B")).render("Two")), std::string::npos);
  EXPECT_NE(out.find(sgr(style::Style().bold()) + "b"), std::string::npos);
  EXPECT_NE(out.find(sgr(style::Style().italic()) + "i"), std::string::npos);
  EXPECT_NE(out.find(sgr(style::Style().strikethrough()) + "s"), std::string::npos);
  EXPECT_NE(out.find(sgr(style::Style().underline().foreground(style::Color::hex("#3B82F6"))) + "l"),
            std::string::npos);
  // Heading levels each look different.
  std::vector<std::string> firstCodes;
  for (int level = 1; level <= 6; ++level) {
    const std::string h = render(std::string(static_cast<std::size_t>(level), '#') + " H", 80);
    // Keeps everything before 'H', which is the heading's opening escape sequence. Six distinct
    // prefixes mean six distinct looks.
    firstCodes.push_back(h.substr(0, h.find('H')));
  }
  std::sort(firstCodes.begin(), firstCodes.end());
  // After sorting, unique returns end() only when no two prefixes are equal.
  EXPECT_EQ(std::unique(firstCodes.begin(), firstCodes.end()), firstCodes.end());
}

TEST(Markdown, CodeBlocks) {
  const std::string md = "```go\nfunc main() {\n\tfmt.Println(\"a very long line that will not fit\")\n}\n```";
  // The 6 rows at width 30 are: the "go" label, "func main() {", three rows for the long Println
  // line, and "}".
  const auto rows = lines(plain(md, 30));
  ASSERT_EQ(rows.size(), 6u);
  // Pads each expected row to 30 cells with spaces, because code rows fill the whole width.
  auto padded = [](std::string s) {
    return s + std::string(static_cast<std::size_t>(30 - style::displayWidth(s)), ' ');
  };
  EXPECT_EQ(rows[0], padded(" go"));
  EXPECT_EQ(rows[1], padded(" func main() {"));
  // The tab became four spaces; the long line breaks after a space and continues behind
  // a marker.
  EXPECT_EQ(rows[2], padded("     fmt.Println(\"a very "));
  EXPECT_EQ(rows[3], padded(" ↪ long line that will not "));
  EXPECT_EQ(rows[4], padded(" ↪ fit\")"));
  // Every row, the wrapped ones included, must be exactly 30 cells wide.
  for (const std::string& r : rows) EXPECT_EQ(style::displayWidth(r), 30) << r;
  // Rows are as wide as the longest line when it fits.
  const auto small = lines(plain("```\nab\nabcd\n```", 80));
  // Without a language there is no label row, so only the two code lines appear.
  ASSERT_EQ(small.size(), 2u);
  // One space of padding on each side of the longest line, "abcd", gives 6 cells for every row.
  EXPECT_EQ(small[0], " ab   ");
  EXPECT_EQ(small[1], " abcd ");
  // Keywords are highlighted; the background covers the row.
  const std::string styled = render("```python\nreturn 1\n```", 40);
  EXPECT_NE(styled.find(style::Style()
                            .background(style::Color::hex("#1F2937"))
                            .foreground(style::Color::hex("#8B5CF6"))
                            .bold()
                            .sgr() +
                        "return"),
            std::string::npos);
}

// A long code line at the narrowest width is laid out in time proportional to
// its length (it took minutes when each part measured the rest of the line).
TEST(Markdown, LongCodeLineAtTheNarrowestWidth) {
  // 512 * 1024 = 524288 characters at width 1 must give one row each, each holding a single 'x'.
  constexpr std::size_t kLength = 512 * 1024;
  const auto rows = lines(plain("```\n" + std::string(kLength, 'x') + "\n```\n", 1));
  ASSERT_EQ(rows.size(), kLength);
  EXPECT_EQ(rows.front(), "x");
  EXPECT_EQ(rows.back(), "x");
}

TEST(Markdown, Tables) {
  // ":--" aligns left and "--:" aligns right. Each column is its widest cell plus one space on
  // each side, so "Score" gets 7 dashes.
  const std::string md = "| Name | Score |\n|:--|--:|\n| ann | 7 |\n| bob | 12 |";
  EXPECT_EQ(plain(md, 80),
            "┌──────┬───────┐\n"
            "│ Name │ Score │\n"
            "├──────┼───────┤\n"
            "│ ann  │     7 │\n"
            "│ bob  │    12 │\n"
            "└──────┴───────┘\n");
  // Too wide: the widest column gives way and its text wraps; rows get separators.
  const std::string wide = "| k | description |\n|---|---|\n| a | one two three four five six |\n| b | x |";
  // Width 20 = 1 + 3 + 1 + 14 + 1. The description column is cut to 12 cells of text plus padding.
  EXPECT_EQ(plain(wide, 20),
            "┌───┬──────────────┐\n"
            "│ k │ description  │\n"
            "├───┼──────────────┤\n"
            "│ a │ one two      │\n"
            "│   │ three four   │\n"
            "│   │ five six     │\n"
            "├───┼──────────────┤\n"
            "│ b │ x            │\n"
            "└───┴──────────────┘\n");
  // No room for columns at all: each row as "header: value" lines.
  EXPECT_EQ(plain("| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |\n| 4 | 5 | 6 |", 12),
            "a: 1\nb: 2\nc: 3\n────────────\na: 4\nb: 5\nc: 6\n");
  // Centred column.
  EXPECT_EQ(lines(plain("| wide header |\n|:-:|\n| x |", 40))[3], "│      x      │");
}

}  // namespace
}  // namespace markdown
