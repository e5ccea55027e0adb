// grep and find_path against a plain reference search (a sorted recursive
// walk, every line matched with RE2, everything collected, then paged) over
// a generated tree with the cases a fast search can get wrong, on one thread
// and on several.
#include "base/glob.h"
#include "tunnel/tools/filesystem_tool.h"

#include "support/files.h"
#include "support/scoped.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <sys/stat.h>

namespace tunnel::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::writeFile;

// Per-file size limit passed both to the tool and to the reference; limit_exact.txt is built to
// this many bytes and limit_over.txt to one more.
constexpr std::int64_t kMaxSize = 200000;

// The name prefixes every reported path, as in "app/src/gen_00.h".
struct Project {
  std::string name;
  fs::path root;
};

// The config loader lambda copies the projects, so it stays valid after the caller's vector is
// gone; maxSize and threads are handed to newFilesystemTool unchanged.
std::shared_ptr<FilesystemTool> makeTool(const std::vector<Project>& projects, int threads,
                                         std::int64_t maxSize = kMaxSize) {
  return newFilesystemTool(
      [projects] {
        config::Config cfg;
        for (const auto& p : projects) cfg.projects.push_back({p.name, p.root.string()});
        return base::Result<config::Config>(std::move(cfg));
      },
      {}, maxSize, threads);
}

// A failed run becomes {"error": message}, so a comparison with the reference fails and shows the
// message instead of throwing on the missing value.
json runTool(const FilesystemTool& tool, std::string_view action, const json& input) {
  auto r = tool.run(action, input.dump());
  if (!r) return json{{"error", r.error().message}};
  return json::parse(*r);
}

// ---- the reference ----

bool deniedName(const std::string& name) {
  // Applied to a link's own name and to its target's name.
  return name.ends_with(".pem") || name.ends_with(".key") || name == "secrets.yaml";
}

// Files of the tree as the walk must see them, in walk order: entries sorted
// by name, hidden ones skipped, links to files inside the root followed.
// Other entries that are neither directories nor links (a FIFO) are listed
// by find_path but never read.
struct RefFile {
  // Path relative to the project root, later prefixed with the project name.
  std::string reported;
  // Path as listed, for a link the link itself, so reads go through it.
  fs::path path;
  // Whether the (followed) entry is a regular file; only those are grepped, but find_path lists
  // every entry.
  bool regular;
};

// Recurses in the order of byte-sorted file names, so "a" is entered before "a-b" and "a.c". A
// full-path sort puts "a/b/deep.c" after both, because '/' sorts after '-' and '.'. Grep results
// follow this walk order, while find_path sorts its list.
void referenceWalk(const fs::path& dir, const std::string& rel, const fs::path& realRoot, std::vector<RefFile>& out) {
  std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    // Also skips hidden directories, so nothing under .git is ever seen.
    if (name.starts_with(".")) continue;
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    std::error_code ec;
    // symlink_status does not follow links, so a link to a directory reaches the link branch below
    // rather than being recursed into.
    auto st = fs::symlink_status(e.path(), ec);
    if (fs::is_directory(st)) {
      referenceWalk(e.path(), childRel, realRoot, out);
    } else if (fs::is_symlink(st)) {
      auto target = fs::canonical(e.path(), ec);
      // A dangling link makes canonical fail and is dropped, as is any link to a directory.
      if (ec || fs::is_directory(target)) continue;
      // Compares against the canonical root plus "/", so a target in the sibling "app-b" does not
      // count as inside "app" even though the string starts with it.
      if (!target.string().starts_with(realRoot.string() + "/")) continue;
      // link_pem.c is dropped here: its own name is fine but its target cert.pem is denied.
      if (deniedName(name) || deniedName(target.filename().string())) continue;
      out.push_back({childRel, e.path(), fs::is_regular_file(target)});
    } else if (!deniedName(name)) {
      // Plain files and the FIFO land here; the FIFO gets regular false, so it is listed but never
      // read.
      out.push_back({childRel, e.path(), fs::is_regular_file(st)});
    }
  }
}

std::vector<RefFile> referenceFiles(const std::vector<Project>& projects) {
  std::vector<RefFile> all;
  for (const auto& p : projects) {
    std::vector<RefFile> files;
    // The root is canonicalised so it compares against canonical link targets.
    referenceWalk(p.root, "", fs::canonical(p.root), files);
    // Projects are concatenated in the order given, so every "app" match precedes every "app-b"
    // match.
    for (auto& f : files) all.push_back({p.name + "/" + f.reported, f.path, f.regular});
  }
  return all;
}

json page(const std::vector<json>& all, std::int64_t offset, std::int64_t size) {
  auto total = static_cast<std::int64_t>(all.size());
  // The offset is clamped into [0, total]: with total 10 and offset 15, from and end are both 10,
  // the page is empty and has_more is false; a negative offset becomes 0.
  std::int64_t from = std::clamp<std::int64_t>(offset, 0, total);
  std::int64_t end = std::min(from + size, total);
  json out;
  // matches is null only when nothing matched at all; a page past the end of a non-empty result is
  // an empty array.
  out["matches"] = total == 0 ? json(nullptr) : json::array();
  for (std::int64_t i = from; i < end; ++i) out["matches"].push_back(all[static_cast<std::size_t>(i)]);
  out["total_matches"] = total;
  out["offset"] = from;
  out["limit"] = size;
  out["has_more"] = end < total;
  return out;
}

struct GrepQuery {
  std::string regex;
  bool caseSensitive = false;
  std::int64_t offset = 0;
  int context = 0;
  std::string include;

  json input() const {
    json in{{"regex", regex}, {"case_sensitive", caseSensitive}, {"offset", offset}, {"context_lines", context}};
    // include_pattern is sent only when set, so the default of no filter is also exercised.
    if (!include.empty()) in["include_pattern"] = include;
    return in;
  }
};

json referenceGrep(const std::vector<Project>& projects, const GrepQuery& q, std::int64_t maxSize = kMaxSize) {
  // Insensitivity is added as a prefix, so a pattern that carries its own (?i), such as
  // "(?i)MiXeD", stays insensitive even with caseSensitive true.
  RE2 re(q.caseSensitive ? q.regex : "(?i)" + q.regex);
  std::vector<json> all;
  for (const auto& [reported, path, regular] : referenceFiles(projects)) {
    if (!regular) continue;
    // Drops the "project/" prefix, so the include glob sees "src/gen_00.h" rather than
    // "app/src/gen_00.h".
    std::string rel = reported.substr(reported.find('/') + 1);
    if (!q.include.empty() && !base::globMatch(q.include, rel)) continue;
    // Strictly greater, so a file of exactly maxSize is still searched.
    if (fs::file_size(path) > static_cast<std::uintmax_t>(maxSize)) continue;
    std::string data = support::readFile(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final "\n" adds no extra empty line: "\n\n\n" gives three empty lines, an empty file gives
    // none, and unterminated trailing text becomes a last line.
    while (start < data.size()) {
      auto nl = data.find('\n', start);
      if (nl == std::string::npos) nl = data.size();
      lines.push_back(data.substr(start, nl - start));
      start = nl + 1;
    }
    // One line over 64 KiB skips the whole file, so long_line.txt contributes not even its short
    // mutex lines.
    if (std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.size() > 64 * 1024; })) continue;
    for (auto& l : lines)
      if (!l.empty() && l.back() == '\r') l.pop_back();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Each line is matched on its own, so no match spans lines: "one\ntwo" never matches and \A
      // anchors at each line start.
      if (!RE2::PartialMatch(lines[i], re)) continue;
      json m{{"path", reported}, {"line_number", i + 1}, {"line", lines[i]}};
      json pre = json::array(), post = json::array();
      // Context starts at max(0, i - context): with context 2 a match on the second line gets only
      // the first line before it; neighbouring matches are not merged.
      for (std::size_t k = i >= static_cast<std::size_t>(q.context) ? i - q.context : 0; k < i; ++k)
        pre.push_back(lines[k]);
      for (std::size_t k = i + 1; k < lines.size() && k <= i + q.context; ++k) post.push_back(lines[k]);
      // Empty context is omitted rather than sent as an empty array.
      if (!pre.empty()) m["context_pre"] = pre;
      if (!post.empty()) m["context_post"] = post;
      all.push_back(std::move(m));
    }
  }
  return page(all, q.offset, kGrepPageSize);
}

json referenceFind(const std::vector<Project>& projects, const std::string& glob, std::int64_t offset) {
  std::vector<std::string> names;
  for (const auto& [reported, path, regular] : referenceFiles(projects))
    if (base::globMatch(glob, reported.substr(reported.find('/') + 1))) names.push_back(reported);
  std::sort(names.begin(), names.end());
  return page(std::vector<json>(names.begin(), names.end()), offset, kFindPageSize);
}

// ---- the tree ----

class SearchDifferentialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tree is built once for the whole suite; "app-b" is a sibling whose name begins with
    // "app", and "outside" is not a project.
    dir_ = new support::TempDir("fssearch");
    fs::path app = dir_->path() / "app", other = dir_->path() / "app-b", outside = dir_->path() / "outside";
    projects_ = {{"app", app}, {"app-b", other}};
    const std::vector<std::string> words = {"mutex",
                                            "MUTEX",
                                            "Mutex_lock(&m);",
                                            "void *fn(",
                                            "void  *ptr_x(",
                                            "static int",
                                            "lock",
                                            "colour",
                                            "color",
                                            "a.b",
                                            "aXb",
                                            "end",
                                            "kelvin",
                                            "\xe2\x84\xaa"
                                            "elvin",
                                            "stra\xc3\x9f"
                                            "e",
                                            "STRASSE",
                                            "\xc3\xa4\xc3\xb6\xc3\xbc",
                                            "\xc3\x84\xc3\x96\xc3\x9c",
                                            "one two",
                                            "int",
                                            "x",
                                            "123",
                                            "{",
                                            "}",
                                            "MiXeD"};
    // Fixed seed, so the generated files are the same on every run.
    std::mt19937 rng(19);
    for (int f = 0; f < 24; ++f) {
      std::string text;
      // Files 1, 6, 11, 16 and 21 use CRLF; word counts of zero give empty lines for "^$".
      const bool crlf = f % 5 == 1;
      int lines = 50 + static_cast<int>(rng() % 400);
      for (int l = 0; l < lines; ++l) {
        int n = static_cast<int>(rng() % 7);
        for (int w = 0; w < n; ++w) text += (w ? " " : "") + words[rng() % words.size()];
        text += crlf ? "\r\n" : "\n";
      }
      // Files 3, 7, 11, … end without a final line end.
      if (f % 4 == 3) text += "mutex at the end without a line end";
      char name[32];
      // Odd files go under src/d/ and multiples of three get ".h": file 3 is "src/d/gen_03.h",
      // file 4 "src/gen_04.c".
      std::snprintf(name, sizeof name, "src/%sgen_%02d.%s", f % 2 ? "d/" : "", f, f % 3 ? "c" : "h");
      writeFile(app / name, text);
    }
    // Occurrences at every offset around the blocks a scan reads at once.
    std::string boundary;
    // Line number off has off 'y's before the match, so the match column runs from 0 to 79 and
    // only the last line has 79 'y's for "y{79}".
    for (int off = 0; off < 80; ++off) boundary += std::string(static_cast<std::size_t>(off), 'y') + "muTex\n";
    writeFile(app / "boundary.txt", boundary + "mutex");
    // Names whose walk order and sorted order differ.
    writeFile(app / "a" / "b" / "deep.c", "mutex in a/b\n");
    writeFile(app / "a.c", "mutex in a.c\n");
    writeFile(app / "a-b", "mutex in a-b\n");
    writeFile(app / "a" / "z.c", "lock in a\n");
    // The explicit length of 22 keeps the embedded NUL bytes; the reference greps this file like
    // any other.
    writeFile(app / "binary.bin", std::string("\0\0ELF\0 mutex\0\n\x01\x02 lock\n", 22));
    writeFile(app / "empty.c", "");
    writeFile(app / "newlines.c", "\n\n\n");
    // Size limits: a file of exactly the limit is searched, one byte more is not.
    std::string sized = "mutex\n";
    // Pads to exactly kMaxSize bytes.
    sized += std::string(static_cast<std::size_t>(kMaxSize) - sized.size(), 'z');
    writeFile(app / "limit_exact.txt", sized);
    writeFile(app / "limit_over.txt", sized + "z");
    // 70000 exceeds 64 * 1024 = 65536.
    writeFile(app / "long_line.txt", "mutex\n" + std::string(70000, 'q') + "\nmutex\n");
    // Hidden, denied and special files hold matches that must not be found.
    writeFile(app / ".hidden.c", "mutex\n");
    writeFile(app / ".git" / "config.c", "mutex\n");
    writeFile(app / "cert.pem", "mutex\n");
    writeFile(app / "conf" / "secrets.yaml", "mutex\n");
    writeFile(outside / "far.c", "mutex outside\n");
    // The relative target resolves from app, to src/d/gen_01.c inside the root, so that file's
    // lines are reported a second time as link_in.c.
    fs::create_symlink("src/d/gen_01.c", app / "link_in.c");
    fs::create_symlink(outside / "far.c", app / "link_out.c");
    fs::create_symlink("a", app / "link_dir");
    fs::create_symlink("cert.pem", app / "link_pem.c");
    fs::create_symlink("nowhere", app / "dangling.c");
    ::mkfifo((app / "pipe.c").c_str(), 0600);
    writeFile(other / "b.c", "mutex in the other project\nvoid *f(\n");
    writeFile(other / "a" / "x.c", "MUTEX\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static support::TempDir* dir_;
  static std::vector<Project> projects_;
};

support::TempDir* SearchDifferentialTest::dir_ = nullptr;
std::vector<Project> SearchDifferentialTest::projects_;

TEST_F(SearchDifferentialTest, GrepMatchesTheReference) {
  const char* patterns[] = {"mutex",
                            "MUTEX",
                            "Mutex_lock",
                            R"(\bvoid\s+\*\w+\()",
                            "lock",
                            "colou?r",
                            R"(a\.b)",
                            "a.b",
                            "^static",
                            "end$",
                            "^$",
                            "x*",
                            "lock|color",
                            "(?i)MiXeD",
                            "kelvin",
                            "stra\xc3\x9f"
                            "e",
                            "STRASSE",
                            "\xc3\xa4\xc3\xb6\xc3\xbc",
                            R"(\bint\b)",
                            R"(one\ntwo)",
                            R"(one\s+two)",
                            R"(\Aone)",
                            "(?s)a.*b",
                            "(?-m)^static",
                            "[0-9]{3}",
                            R"(\x00)",
                            "ELF",
                            "e",
                            R"(lock\()",
                            "lock$",
                            "y{79}",
                            "{"};
  auto one = makeTool(projects_, 1), pooled = makeTool(projects_, 3);
  for (const char* pattern : patterns) {
    for (bool caseSensitive : {false, true}) {
      for (GrepQuery q : {GrepQuery{pattern, caseSensitive, 0, 2, ""}, GrepQuery{pattern, caseSensitive, 57, 0, ""},
                          GrepQuery{pattern, caseSensitive, 3, 1, "**/*.c"}}) {
        SCOPED_TRACE(q.input().dump());
        json want = referenceGrep(projects_, q);
        // The whole JSON must match, order and paging fields included, for one thread and for
        // three.
        ASSERT_EQ(runTool(*one, "grep", q.input()), want);
        ASSERT_EQ(runTool(*pooled, "grep", q.input()), want);
      }
    }
  }
}

TEST_F(SearchDifferentialTest, GrepPagesThroughEveryMatchInOrder) {
  auto pooled = makeTool(projects_, 2);
  GrepQuery q{"mutex", false, 0, 0, ""};
  json want = referenceGrep(projects_, q);
  const std::int64_t total = want["total_matches"];
  ASSERT_GT(total, 100);
  // Besides offsets near both ends, total yields an empty page without has_more, and total + 5 is
  // reported with offset clamped to total.
  for (std::int64_t offset :
       {std::int64_t{1}, std::int64_t{19}, std::int64_t{20}, total - 20, total - 1, total, total + 5}) {
    q.offset = offset;
    SCOPED_TRACE(offset);
    EXPECT_EQ(runTool(*pooled, "grep", q.input()), referenceGrep(projects_, q));
  }
}

TEST_F(SearchDifferentialTest, FindPathMatchesTheReference) {
  auto one = makeTool(projects_, 1), pooled = makeTool(projects_, 3);
  for (const char* glob : {"**", "**/*.c", "*.c", "a/**", "src/**/gen_1?.c", "**/*.{h,txt}", "*.rs"}) {
    // 1000 lies past the end for every glob here; "*.rs" matches nothing, so matches is null.
    for (std::int64_t offset : {0, 3, 30, 50, 1000}) {
      SCOPED_TRACE(std::string(glob) + " offset " + std::to_string(offset));
      json input{{"glob", glob}, {"offset", offset}};
      json want = referenceFind(projects_, glob, offset);
      ASSERT_EQ(runTool(*one, "find_path", input), want);
      ASSERT_EQ(runTool(*pooled, "find_path", input), want);
    }
  }
}

// Files of several MiB are searched a stretch of lines at a time, with the
// clock looked at in between; lines and empty matches at the seams count as
// in one piece.
TEST(SearchBigFiles, StretchesAgreeWithTheReference) {
  support::TempDir dir("fsbig");
  std::mt19937 rng(3);
  const char* words[] = {"mutex", "void *f(", "static", "a", "b", "x", "123", "one", "two", ""};
  std::string text;
  // The first 1.5 MiB holds only the last five words, so most patterns find
  // nothing in a whole stretch.
  while (text.size() < 3 * 1024 * 1024) {
    // From is the index of the first word drawn from.
    const std::size_t from = text.size() < 3 * 512 * 1024 ? std::size(words) - 5 : 0;
    int n = static_cast<int>(rng() % 6);
    for (int w = 0; w < n; ++w) text += std::string(w ? " " : "") + words[from + rng() % (std::size(words) - from)];
    // About one line in nine ends with CRLF.
    text += rng() % 9 ? "\n" : "\r\n";
  }
  writeFile(dir.path() / "big.txt", text);
  std::vector<Project> projects{{"p", dir.path()}};
  // Above the file's size of just over 3 MiB, so big.txt is searched.
  const std::int64_t max = 4 * 1024 * 1024;
  auto one = makeTool(projects, 1, max), pooled = makeTool(projects, 2, max);
  // \C matches any single byte in RE2.
  for (const char* pattern : {"mutex", R"(\bvoid\s+\*\w+\()", "^$", "x*", "^static", "[0-9]{3}", "(?s)a.*b",
                              R"(one\s+two)", "two$", R"(a\C*b)"}) {
    GrepQuery q{pattern, false, 7, 1, ""};
    SCOPED_TRACE(pattern);
    json want = referenceGrep(projects, q, max);
    EXPECT_EQ(runTool(*one, "grep", q.input()), want);
    EXPECT_EQ(runTool(*pooled, "grep", q.input()), want);
  }
}

// A search stopped from another thread returns, with the matches of the
// files it finished, which come first in the full result.
TEST(SearchStop, StoppedSearchReturnsWhatItFound) {
  support::TempDir dir("fsstop");
  std::string text;
  // Every line matches once, so the full total is 200 × 3000 = 600000.
  for (int i = 0; i < 3000; ++i) text += "word" + std::to_string(i) + " = value;\n";
  for (int f = 0; f < 200; ++f)
    writeFile(dir.path() / ("d" + std::to_string(f % 10)) / ("f" + std::to_string(f)), text);
  std::vector<Project> projects{{"big", dir.path()}};
  const json input{{"regex", R"([a-z]+\d+\s*=)"}};
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    auto tool = makeTool(projects, threads);
    json full = runTool(*tool, "grep", input);
    ASSERT_EQ(full["total_matches"], 200 * 3000);
    std::stop_source stop;
    auto running = std::async(std::launch::async, [&] {
      // No deadline here, so only the stop request can end the search early.
      auto r = tool->execute("grep", input.dump(), stop.get_token(), base::Deadline::none());
      return r ? json::parse(r->dump()) : json{{"error", r.error().message}};
    });
    // Where the stop lands varies from run to run; the checks below hold wherever it lands.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
    // Bounded wait, so a search that ignores the stop fails the test instead of hanging it.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    json got = running.get();
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_LE(got["total_matches"], full["total_matches"]);
    if (got["total_matches"] == 0) continue;
    // Each returned match must equal the one at the same index of the full result, so the stopped
    // result is a prefix of it.
    for (std::size_t i = 0; i < got["matches"].size(); ++i) EXPECT_EQ(got["matches"][i], full["matches"][i]);
  }
}

// An expired deadline ends a search like a stop request.
TEST(SearchStop, PastDeadlineEndsTheSearch) {
  support::TempDir dir("fsdeadline");
  for (int f = 0; f < 20; ++f) writeFile(dir.path() / ("f" + std::to_string(f)), "needle\n");
  auto tool = makeTool({{"p", dir.path()}}, 2);
  // A deadline already in the past gives a successful, empty result, not an error.
  auto r = tool->execute("grep", R"({"regex":"needle"})", {}, base::Deadline::after(std::chrono::milliseconds(-1)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["total_matches"], 0);
  auto f = tool->execute("find_path", R"({"glob":"**"})", {}, base::Deadline::after(std::chrono::milliseconds(-1)));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["total_matches"], 0);
  // The same tool without a deadline finds all 20, so the zeros above came from the deadline.
  EXPECT_EQ(runTool(*tool, "grep", {{"regex", "needle"}})["total_matches"], 20);
}

}  // namespace
}  // namespace tunnel::tools
