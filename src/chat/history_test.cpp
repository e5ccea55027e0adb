/*
 * Tests the input history and its line format. Table-driven cases cover how add bounds and filters
 * entries, how prev and next walk and give back the draft, and how seekTo and search behave.
 * escapeLine and unescapeLine are round-tripped on fixed cases and on random bytes. save and load
 * run against real files in temporary directories, checking permissions, trimming to max, error
 * prefixes and that a failed save keeps the old file. Small helpers build memory-only histories
 * and read, write or stat files.
 */
#include "chat/history.h"

#include "support/files.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace chat {
namespace {

namespace fs = std::filesystem;

// The history has an empty path, so it lives in memory only; texts pass through add, so repeats
// and blanks are filtered as usual.
History with(int max, std::initializer_list<const char*> texts) {
  History h(max, "");
  for (const char* t : texts) h.add(t);
  return h;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Masks the mode to its permission bits (07777), so results compare directly with 0700 and 0600.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(History, AddKeepsBoundedNonRepeatingEntries) {
  struct Case {
    std::string_view name;
    int max;
    std::vector<const char*> added;
    std::vector<std::string> want;
  };
  // Besides the entries, each case checks that the cursor ends at len(), so the history is not
  // browsing.
  const Case cases[] = {
      {"repeat stored once", 10, {"a", "a"}, {"a"}},
      {"only consecutive repeats suppressed", 10, {"a", "b", "a"}, {"a", "b", "a"}},
      {"blank not stored", 10, {"   ", "\t\n"}, {}},
      {"oldest dropped first", 3, {"a", "b", "c", "d"}, {"b", "c", "d"}},
      {"switched off", 0, {"a"}, {}},
      {"negative max switched off", -1, {"a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    History h(c.max, "");
    for (const char* t : c.added) h.add(t);
    EXPECT_EQ(h.entries(), c.want);
    EXPECT_EQ(h.cursor(), h.len());
    EXPECT_FALSE(h.browsing());
  }
}

TEST(History, PrevAndNextWalkAndGiveTheDraftBack) {
  History h = with(10, {"a", "b"});
  // Each step: "p" = prev with the input "dr", "n" = next; then the expected result.
  const std::vector<std::pair<char, std::optional<std::string>>> steps = {
      {'p', "b"}, {'p', "a"}, {'p', std::nullopt}, {'n', "b"}, {'n', "dr"}, {'n', std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto got = steps[i].first == 'p' ? h.prev("dr") : h.next();
    EXPECT_EQ(got, steps[i].second);
  }
  EXPECT_FALSE(h.browsing());
  EXPECT_EQ(h.draft(), "dr");

  // The draft is taken only when browsing begins.
  ASSERT_EQ(h.prev("first"), "b");
  ASSERT_EQ(h.prev("changed"), "a");
  ASSERT_EQ(h.next(), "b");
  EXPECT_EQ(h.next(), "first");

  // Add and Reset end browsing and forget the draft.
  ASSERT_EQ(h.prev("x"), "b");
  // Adding a repeat of the newest entry stores nothing (len stays 2) but still ends browsing and
  // clears the draft.
  h.add("b");
  EXPECT_FALSE(h.browsing());
  EXPECT_EQ(h.draft(), "");
  EXPECT_EQ(h.len(), 2);
  ASSERT_EQ(h.prev("y"), "b");
  h.reset();
  EXPECT_FALSE(h.browsing());
  EXPECT_EQ(h.draft(), "");

  History empty(10, "");
  EXPECT_EQ(empty.prev("x"), std::nullopt);
  EXPECT_EQ(empty.next(), std::nullopt);
  History off(0, "");
  EXPECT_EQ(off.prev("x"), std::nullopt);
}

TEST(History, SeekToPlacesTheCursorOnlyWithinBounds) {
  History h = with(10, {"a", "b", "c"});
  // With the cursor at 1, the next Down shows index 2, "c"; one more step past the end gives the
  // draft.
  h.seekTo(1, "draft");
  EXPECT_EQ(h.cursor(), 1);
  EXPECT_EQ(h.next(), "c");
  EXPECT_EQ(h.next(), "draft");
  // Index -1 and index 4 (len is 3) change neither the cursor nor the draft.
  h.seekTo(-1, "x");
  EXPECT_EQ(h.cursor(), 3);
  h.seekTo(4, "x");
  EXPECT_EQ(h.cursor(), 3);
  EXPECT_EQ(h.draft(), "draft");
  h.seekTo(3, "end");
  EXPECT_FALSE(h.browsing());
}

TEST(History, SearchFindsTheNewestMatchBelowBefore) {
  const History h = with(10, {"Foo bar", "foo baz", "other", "ÉCOLE été"});
  struct Case {
    std::string_view name, query;
    int before;
    std::optional<int> want;
  };
  // "foo" matches indexes 0 and 1 once case is ignored, and the newer one, 1, wins. "FOO" and
  // "École" contain upper-case letters, so they must match exactly and find nothing. "école"
  // matches the lower-cased "école été" at 3.
  const Case cases[] = {
      {"lower case ignores case, newest first", "foo", 4, 1},
      {"below before", "foo", 1, 0},
      {"before 0 finds nothing", "foo", 0, std::nullopt},
      {"before beyond the end searches all", "other", 99, 2},
      {"upper case matches exactly", "Foo", 4, 0},
      {"upper case does not match lower", "FOO", 4, std::nullopt},
      {"lower query finds upper entry", "foo bar", 4, 0},
      {"upper case of another script", "École", 4, std::nullopt},
      {"lower case of another script", "école", 4, 3},
      {"empty query", "", 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hit = h.search(c.query, c.before);
    ASSERT_EQ(hit.has_value(), c.want.has_value());
    if (hit) {
      EXPECT_EQ(hit->index, *c.want);
      EXPECT_EQ(hit->text, h.entries()[static_cast<std::size_t>(*c.want)]);
    }
  }
  // A switched-off history never finds anything.
  EXPECT_FALSE(History(0, "").search("a", 10));
}

TEST(History, EscapeLineWritesOneQuotedLine) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"quote backslash line feed", "say \"hi\"\\\nbye", R"("say \"hi\"\\\nbye")"},
      {"named controls", "\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {"other controls and DEL", std::string_view("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"printable unicode kept", "héllo 日本 🙂", R"("héllo 日本 🙂")"},
      {"non-printable unicode", "\u00ad\u200b", R"("\u00ad\u200b")"},
      {"invalid utf-8 byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeLine(c.text), c.want);
    EXPECT_EQ(unescapeLine(c.want), std::string(c.text));
  }
}

TEST(History, UnescapeLineAcceptsEveryLiteralFormAndRejectsTheRest) {
  struct Case {
    std::string_view name, line;
    std::optional<std::string> want;
  };
  // "\101\060\377" decodes to 65 'A', 48 '0' and the raw byte 255.
  const Case cases[] = {
      {"octal", R"("\101\060\377")", std::string("A0\xff")},
      {"unicode escapes", R"("\u00e9\U0001F642")", std::string("é🙂")},
      {"back quoted taken literally", R"(`a\nb "c"`)", std::string(R"(a\nb "c")")},
      {"single character", "'x'", std::string("x")},
      {"single escaped character", R"('\n')", std::string("\n")},
      {"single quote escaped", R"('\'')", std::string("'")},
      {"single multibyte character", "'é'", std::string("é")},
      {"plain text", "just words", std::nullopt},
      {"two characters in single quotes", "'ab'", std::nullopt},
      {"empty single quotes", "''", std::nullopt},
      {"unescaped quote inside", R"("a"b")", std::nullopt},
      {"bad escape", R"("\q")", std::nullopt},
      {"escaped single quote in double quotes", R"("\'")", std::nullopt},
      {"short hex", R"("\x4")", std::nullopt},
      {"octal above 255", R"("\400")", std::nullopt},
      {"surrogate", R"("\ud800")", std::nullopt},
      {"beyond unicode", R"("\U00110000")", std::nullopt},
      {"trailing backslash", R"("\")", std::nullopt},
      {"unterminated", R"("abc)", std::nullopt},
      {"lone quote", "\"", std::nullopt},
      {"raw invalid utf-8", "\"a\xff\"", std::nullopt},
      {"empty quoted", R"("")", std::string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescapeLine(c.line), c.want);
  }
}

TEST(History, EscapeLineRoundTripsRandomBytes) {
  std::mt19937 rng(20261215);
  // Bytes weighted towards the interesting ones: controls, quotes, backslashes, UTF-8 lead
  // and continuation bytes.
  static constexpr char kAlphabet[] = "\0\a\n\r\t\x7f\"\\'`ab \xc3\xa9\xe2\x80\x8b\xf0\x9f\x99\x82\xff\x80";
  // sizeof counts the literal's closing NUL, so one is taken off; the explicit length keeps the
  // embedded NUL bytes.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  std::uniform_int_distribution<int> len(0, 40);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = len(rng);
    for (int k = 0; k < n; ++k) {
      // Every third byte is drawn from all 256 values, so bytes outside the alphabet appear as
      // well.
      text.push_back(k % 3 == 0 ? static_cast<char>(any(rng)) : alphabet[pick(rng)]);
    }
    const std::string line = escapeLine(text);
    // A line feed in an escaped line would split the entry across two lines of the file.
    ASSERT_EQ(line.find('\n'), std::string::npos) << line;
    const auto back = unescapeLine(line);
    ASSERT_TRUE(back.has_value()) << line;
    ASSERT_EQ(*back, text) << line;
  }
}

TEST(History, SaveAndLoadRoundTripWithPermissions) {
  support::TempDir tmp;
  // Two directory levels are missing, so save must create both of them.
  const fs::path path = tmp.path() / "a" / "b" / "history";
  History h(10, path.string());
  const std::vector<std::string> texts = {"first", "line one\nline two", "quote \" back \\ tab\t", "ünïcödé",
                                          "\xff\xfe raw"};
  for (const auto& t : texts) h.add(t);
  ASSERT_TRUE(h.save());
  EXPECT_EQ(modeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string file = readFile(path);
  // Five entries give five line feeds: the multi-line entry still takes a single line.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5);
  EXPECT_NE(file.find(R"("line one\nline two")"
                      "\n"),
            std::string::npos);
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  History loaded(10, path.string());
  ASSERT_TRUE(loaded.load());
  EXPECT_EQ(loaded.entries(), texts);
  EXPECT_EQ(loaded.cursor(), 5);
  EXPECT_FALSE(loaded.browsing());
}

TEST(History, LoadReadsPlainLinesAndKeepsTheNewest) {
  support::TempDir tmp;
  const fs::path path = tmp.path() / "history";
  struct Case {
    std::string_view name, file;
    int max;
    std::vector<std::string> want;
  };
  std::string many;
  std::vector<std::string> last100;
  for (int i = 0; i < 150; ++i) {
    many += "line " + std::to_string(i) + "\n";
    if (i >= 50) last100.push_back("line " + std::to_string(i));
  }
  // For "only line feeds" and "empty file", load returns before clearing, so the "keep" added
  // earlier survives.
  const Case cases[] = {
      {"plain lines verbatim",
       "hand written\n\"quoted\\tline\"\n'c'\n`raw\\n`\n\n\n",
       100,
       {"hand written", "quoted\tline", "c", "raw\\n"}},
      {"undecodable quoted line verbatim", "\"bad \\q escape\"\n", 100, {"\"bad \\q escape\""}},
      {"empty lines in the middle are entries", "a\n\nb\n", 100, {"a", "", "b"}},
      {"only line feeds", "\n\n\n", 100, {"keep"}},
      {"empty file", "", 100, {"keep"}},
      {"150 lines keep the last 100", many, 100, last100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.file);
    History h(c.max, path.string());
    // "keep" is added before load, so each case shows whether load replaced the entries.
    h.add("keep");
    ASSERT_TRUE(h.load());
    EXPECT_EQ(h.entries(), c.want);
    EXPECT_EQ(h.cursor(), h.len());
  }
}

TEST(History, LoadAndSaveErrors) {
  support::TempDir tmp;
  // A missing file and an empty path are not errors.
  History missing(10, (tmp.path() / "none" / "history").string());
  EXPECT_TRUE(missing.load());
  EXPECT_EQ(missing.len(), 0);
  History memory(10, "");
  memory.add("x");
  EXPECT_TRUE(memory.load());
  EXPECT_TRUE(memory.save());
  EXPECT_EQ(memory.entries(), std::vector<std::string>{"x"});

  // A directory where the file should be cannot be read.
  fs::create_directory(tmp.path() / "dir");
  History dir(10, (tmp.path() / "dir").string());
  auto loaded = dir.load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with("failed to read history file: ")) << loaded.error().message;

  // A file where the directory should be.
  writeFile(tmp.path() / "file", "x");
  History underFile(10, (tmp.path() / "file" / "history").string());
  underFile.add("x");
  auto saved = underFile.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("failed to create history directory: ")) << saved.error().message;

  // Renaming over a non-empty directory fails; the temporary file is removed.
  fs::create_directories(tmp.path() / "target" / "history" / "inside");
  History overDir(10, (tmp.path() / "target" / "history").string());
  overDir.add("x");
  saved = overDir.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("failed to rename history temp file: ")) << saved.error().message;
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "target"), fs::directory_iterator()), 1);
}

TEST(History, SaveIntoUnwritableDirectoryKeepsTheOldFile) {
  support::TempDir tmp;
  const fs::path dir = tmp.path() / "conf";
  fs::create_directory(dir);
  const fs::path path = dir / "history";
  writeFile(path, "\"old\"\n");
  History h(10, path.string());
  h.add("new");
  base::Status saved;
  {
    // The directory is unwritable only within this scope, and the test is skipped where that
    // cannot be done. mkstemp then fails, so the error carries the temp-file prefix and the old
    // contents remain.
    support::LockedDir lock(dir);
    if (!lock.locked()) GTEST_SKIP() << "cannot make a directory unwritable here";
    saved = h.save();
  }
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("failed to write history temp file: ")) << saved.error().message;
  EXPECT_EQ(readFile(path), "\"old\"\n");
}

TEST(History, SaveWritesOnlyTheNewestMax) {
  support::TempDir tmp;
  const fs::path path = tmp.path() / "history";
  // With max 2, load keeps c and d; add("e") trims to d and e, and save writes those two as quoted
  // lines.
  writeFile(path, "a\nb\nc\nd\n");
  History h(2, path.string());
  ASSERT_TRUE(h.load());
  EXPECT_EQ(h.entries(), (std::vector<std::string>{"c", "d"}));
  h.add("e");
  ASSERT_TRUE(h.save());
  EXPECT_EQ(readFile(path), "\"d\"\n\"e\"\n");
}

TEST(History, CaseHelpers) {
  EXPECT_TRUE(hasUpper("abC"));
  EXPECT_TRUE(hasUpper("été É"));
  EXPECT_TRUE(hasUpper("Ωmega"));
  EXPECT_FALSE(hasUpper("abc 123 日本 ω"));
  EXPECT_FALSE(hasUpper("\xff\xfe"));
  // ASCII, accented and Greek letters are all lower-cased, while the invalid byte \xff stays in
  // its place.
  EXPECT_EQ(toLower("ÉCOLE Abc \xff ΩΣ"), "école abc \xff ωσ");
}

}  // namespace
}  // namespace chat
