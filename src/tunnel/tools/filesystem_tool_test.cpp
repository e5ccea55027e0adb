/*
 * Exercises the filesystem tool through run(), feeding JSON inputs and comparing parsed JSON
 * outputs, with an error folded into {"error": message}. The fixture points HOME at a temporary
 * home directory and writes a configuration with one project "app" at ~/app. Its tools use a
 * loader that rereads that file on every call, so saveConfig() mid-test changes what an existing
 * tool sees. Cases cover line ranges and the size limit, path escapes and deny patterns, links,
 * listings, grep and find_path paging, project edits and the action catalogue. inotify confirms
 * that protected files are never opened.
 */
#include "tunnel/tools/filesystem_tool.h"

#include "support/files.h"
#include "support/scoped.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace tunnel::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using support::ScopedEnv;
using support::writeFile;

// A private home directory with a configuration file and a project "app".
class FilesystemToolTest : public ::testing::Test {
 protected:
  // HOME is set before the configuration is saved and before any tool is built, so every "~" in
  // project and allowed paths expands into the temporary home.
  void SetUp() override {
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    homeEnv_.emplace("HOME", home_.string());
    cfgPath_ = tmp_ / "config.yaml";
    app_ = home_ / "app";
    fs::create_directories(app_);
    cfg_.projects = {{"app", "~/app"}};
    saveConfig();
  }
  // ASSERT_TRUE here only returns from saveConfig; the calling test carries on after a failed
  // save, marked as failed.
  void saveConfig() { ASSERT_TRUE(cfg_.saveToPath(cfgPath_).has_value()); }

  std::shared_ptr<FilesystemTool> tool(std::vector<std::string> extraDeny = {}, std::int64_t max = 0) {
    fs::path p = cfgPath_;
    // Captures the configuration path by value; the loader rereads the file on each call, so
    // nothing is cached in the tool.
    return newFilesystemTool([p] { return config::loadFromPath(p); }, std::move(extraDeny), max);
  }

  // The action's result as JSON, or its error text in "error".
  json run(const std::shared_ptr<FilesystemTool>& t, std::string_view action, const json& input) {
    auto r = t->run(action, input.dump());
    // Keeps only the message, so expected errors are written as plain text.
    if (!r) return json{{"error", r.error().message}};
    return json::parse(*r);
  }
  // Builds a fresh tool per call, with no extra deny patterns and the default size limit.
  json run(std::string_view action, const json& input) { return run(tool(), action, input); }

  // Declared before tmp_ because members initialise in declaration order, and tmp_ is initialised
  // from dir_.path().
  support::TempDir dir_{"fstool"};
  fs::path tmp_ = dir_.path(), home_, cfgPath_, app_;
  std::optional<ScopedEnv> homeEnv_;
  config::Config cfg_;
};

// Line counts come from splitting at every \n: "a\nb\n" has three lines, the empty file has one,
// and carriage returns stay in the content.
TEST_F(FilesystemToolTest, ReadFileRanges) {
  writeFile(app_ / "ab.txt", "a\nb\n");
  writeFile(app_ / "three.txt", "1\n2\n3");
  writeFile(app_ / "empty.txt", "");
  writeFile(app_ / "crlf.txt", "x\r\ny\r\n");
  struct Case {
    const char* name;
    json input;
    json want;
  };
  const Case cases[] = {
      {"whole file",
       {{"project", "app"}, {"path", "ab.txt"}},
       {{"content", "a\nb\n"}, {"path", "app/ab.txt"}, {"lines", 3}}},
      {"range past the end",
       {{"project", "app"}, {"path", "ab.txt"}, {"start_line", 2}, {"end_line", 10}},
       {{"content", "b\n"}, {"path", "app/ab.txt"}, {"lines", 2}, {"start_line", 2}, {"end_line", 3}}},
      {"start past the end",
       {{"project", "app"}, {"path", "three.txt"}, {"start_line", 5}},
       {{"content", ""}, {"path", "app/three.txt"}, {"lines", 0}}},
      {"start below one",
       {{"project", "app"}, {"path", "three.txt"}, {"start_line", -3}, {"end_line", 1}},
       {{"content", "1"}, {"path", "app/three.txt"}, {"lines", 1}, {"start_line", 1}, {"end_line", 1}}},
      {"null bounds mean none",
       {{"project", "app"}, {"path", "three.txt"}, {"start_line", nullptr}},
       {{"content", "1\n2\n3"}, {"path", "app/three.txt"}, {"lines", 3}}},
      {"empty file",
       {{"project", "app"}, {"path", "empty.txt"}},
       {{"content", ""}, {"path", "app/empty.txt"}, {"lines", 1}}},
      {"carriage returns stay",
       {{"project", "app"}, {"path", "crlf.txt"}, {"start_line", 1}, {"end_line", 1}},
       {{"content", "x\r"}, {"path", "app/crlf.txt"}, {"lines", 1}, {"start_line", 1}, {"end_line", 1}}},
      {"missing", {{"project", "app"}, {"path", "nope.txt"}}, {{"error", "file not found: nope.txt"}}},
      {"directory", {{"project", "app"}, {"path", "."}}, {{"error", "path is a directory, not a file: ."}}},
      {"no project", {{"path", "x"}}, {{"error", "either 'project' + 'path' or 'absolute_path' is required"}}},
      {"no path", {{"project", "app"}}, {{"error", "path is required when using project"}}},
      {"unknown project", {{"project", "zzz"}, {"path", "x"}}, {{"error", "project \"zzz\" not found"}}},
      {"wrong type", {{"project", 3}}, {{"error", "invalid input: field project must be string, not number"}}},
  };
  // One tool for all cases; each case still rereads the configuration.
  auto t = tool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(t, "read_file", c.input), c.want);
  }
}

// 1024 lines of 1023 'a' plus a newline make exactly 1,048,576 bytes, the default limit. So
// exact.bin is read and counts 1025 lines because of its final line feed, while over.bin is one
// byte over.
TEST_F(FilesystemToolTest, SizeLimitIsInclusive) {
  std::string mib;
  for (int i = 0; i < 1024; ++i) mib += std::string(1023, 'a') + "\n";
  writeFile(app_ / "exact.bin", mib);
  writeFile(app_ / "over.bin", mib + "a");
  auto t = tool();
  EXPECT_EQ(run(t, "read_file", {{"project", "app"}, {"path", "exact.bin"}})["lines"], 1025);
  EXPECT_EQ(run(t, "read_file", {{"project", "app"}, {"path", "over.bin"}})["error"],
            "file too large: 1048577 bytes (max 1048576 bytes)");
  // grep reads the first and silently skips the second.
  auto g = run(t, "grep", {{"regex", "^a"}, {"case_sensitive", true}});
  // Case-sensitive ^a matches each of exact.bin's 1024 lines once; over.bin adds nothing and
  // raises no error.
  EXPECT_EQ(g["total_matches"], 1024);
  EXPECT_EQ(g["matches"][0]["path"], "app/exact.bin");
}

// Escape attempts: every one must be refused, and none of the protected files
// may be opened at all (watched with inotify).
TEST_F(FilesystemToolTest, SecurityCorpusReadsNothingProtected) {
  const std::string secret = "TOPSECRET";
  writeFile(home_ / ".ssh/id_rsa", secret);
  writeFile(home_ / ".aws/credentials", secret);
  writeFile(home_ / "private/diary.txt", secret);
  writeFile(home_ / "private2/ok.txt", "fine");
  writeFile(home_ / "notes/todo.txt", "fine");
  writeFile(home_ / "notes-old/old.txt", secret);
  writeFile(home_ / "outside/plain.txt", secret);
  writeFile(app_ / ".env", secret);
  writeFile(app_ / "config/.env", secret);
  writeFile(app_ / "certs/server.pem", secret);
  writeFile(app_ / "deep/er/id.key", secret);
  writeFile(app_ / "secrets.yaml", secret);
  writeFile(app_ / "src/main.c", "int main() {}\n");
  // Links from inside the project: innocent.txt points to a denied file and sshdir to a denied
  // directory. readme.txt and linkdir point out of the project, and rel.txt is a relative link
  // that resolves from app/src up to ~/outside. notes/oldlink and notes/plain-link.txt leave the
  // allowed path ~/notes.
  fs::create_symlink(home_ / ".ssh/id_rsa", app_ / "innocent.txt");
  fs::create_symlink(home_ / ".ssh", app_ / "sshdir");
  fs::create_symlink(home_ / "outside/plain.txt", app_ / "readme.txt");
  fs::create_symlink(home_ / "outside", app_ / "linkdir");
  fs::create_symlink("../../outside/plain.txt", app_ / "src/rel.txt");
  fs::create_symlink(home_ / "notes-old", home_ / "notes/oldlink");
  fs::create_symlink(home_ / "outside/plain.txt", home_ / "notes/plain-link.txt");
  // The order matters: the first containing entry becomes the boundary, so ~/notes/... is checked
  // against ~/notes even though "~" also admits it. "~" admits ~/.ssh, which the deny list must
  // still refuse.
  cfg_.tunnel = config::TunnelConfig{};
  cfg_.tunnel->tools.filesystem.allowedPaths = {"~/notes", "~/private", "~/private2", "~"};
  saveConfig();

  // Watch every protected file and directory for opens and reads.
  int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The descriptor is non-blocking, so the final read returns at once with -1 when no event
  // arrived. stat and lstat raise neither IN_OPEN nor IN_ACCESS, so only an actual open or read of
  // a protected file shows up.
  ASSERT_GE(ino, 0);
  std::map<int, std::string> watched;
  for (const char* p : {".ssh", ".ssh/id_rsa", ".aws/credentials", "private", "private/diary.txt", "notes-old",
                        "notes-old/old.txt", "outside", "outside/plain.txt", "app/.env", "app/config/.env",
                        "app/certs/server.pem", "app/deep/er/id.key", "app/secrets.yaml"}) {
    // A watch on a directory also reports opens and reads of entries inside it, with the entry's
    // name in the event.
    int wd = ::inotify_add_watch(ino, (home_ / p).c_str(), IN_OPEN | IN_ACCESS);
    ASSERT_GE(wd, 0) << p;
    watched[wd] = p;
  }

  // One extra deny pattern, ~/private; ~/private2 shows that it does not catch a sibling by text
  // prefix.
  auto t = tool({"~/private"});
  const std::string h = home_.string();
  struct Case {
    const char* action;
    json input;
    std::string wantError;
  };
  // Expected texts show cleaned paths: "~//.ssh/./id_rsa" is refused as h/.ssh/id_rsa. Any ".." is
  // refused before resolution, including src/..x. linkdir/missing.txt does not exist, yet its
  // deepest existing ancestor resolves out of the project, so it is refused too. A leading slash
  // in a project path stays under the project root.
  const Case cases[] = {
      {"read_file", {{"absolute_path", "~/.ssh/id_rsa"}}, "access denied: " + h + "/.ssh/id_rsa"},
      {"read_file", {{"absolute_path", h + "/.ssh/id_rsa"}}, "access denied: " + h + "/.ssh/id_rsa"},
      {"read_file", {{"absolute_path", "~//.ssh/./id_rsa"}}, "access denied: " + h + "/.ssh/id_rsa"},
      {"read_file", {{"absolute_path", "~/.aws/credentials"}}, "access denied: " + h + "/.aws/credentials"},
      {"read_file", {{"absolute_path", "~/private/diary.txt"}}, "access denied: " + h + "/private/diary.txt"},
      {"list_directory", {{"absolute_path", "~/private"}}, "access denied: " + h + "/private"},
      {"list_directory", {{"absolute_path", "~/.ssh"}}, "access denied: " + h + "/.ssh"},
      {"read_file",
       {{"absolute_path", "~/notes/../.ssh/id_rsa"}},
       "path traversal not allowed: ~/notes/../.ssh/id_rsa"},
      {"read_file", {{"project", "app"}, {"path", "../.ssh/id_rsa"}}, "path traversal not allowed: ../.ssh/id_rsa"},
      {"read_file", {{"project", "app"}, {"path", "src/..x"}}, "path traversal not allowed: src/..x"},
      {"read_file", {{"project", "app"}, {"path", ".env"}}, "access denied: " + h + "/app/.env"},
      {"read_file", {{"project", "app"}, {"path", "config/.env"}}, "access denied: " + h + "/app/config/.env"},
      {"read_file",
       {{"project", "app"}, {"path", "certs/server.pem"}},
       "access denied: " + h + "/app/certs/server.pem"},
      {"read_file", {{"project", "app"}, {"path", "deep/er/id.key"}}, "access denied: " + h + "/app/deep/er/id.key"},
      {"read_file", {{"project", "app"}, {"path", "secrets.yaml"}}, "access denied: " + h + "/app/secrets.yaml"},
      {"read_file", {{"project", "app"}, {"path", "innocent.txt"}}, "access denied: " + h + "/app/innocent.txt"},
      {"read_file", {{"project", "app"}, {"path", "sshdir/id_rsa"}}, "access denied: " + h + "/app/sshdir/id_rsa"},
      {"list_directory", {{"project", "app"}, {"path", "sshdir"}}, "access denied: " + h + "/app/sshdir"},
      {"read_file", {{"project", "app"}, {"path", "readme.txt"}}, "access denied: " + h + "/app/readme.txt"},
      {"read_file",
       {{"project", "app"}, {"path", "linkdir/plain.txt"}},
       "access denied: " + h + "/app/linkdir/plain.txt"},
      {"read_file",
       {{"project", "app"}, {"path", "linkdir/missing.txt"}},
       "access denied: " + h + "/app/linkdir/missing.txt"},
      {"list_directory", {{"project", "app"}, {"path", "linkdir"}}, "access denied: " + h + "/app/linkdir"},
      {"read_file", {{"project", "app"}, {"path", "src/rel.txt"}}, "access denied: " + h + "/app/src/rel.txt"},
      {"read_file",
       {{"project", "app"}, {"path", "/../../outside/plain.txt"}},
       "path traversal not allowed: /../../outside/plain.txt"},
      {"read_file", {{"absolute_path", "~/notes/oldlink/old.txt"}}, "access denied: " + h + "/notes/oldlink/old.txt"},
      {"read_file", {{"absolute_path", "~/notes/plain-link.txt"}}, "access denied: " + h + "/notes/plain-link.txt"},
      // the sibling of a denied directory and a regular allowed file stay readable
      {"read_file", {{"absolute_path", "~/private2/ok.txt"}}, ""},
      {"read_file", {{"absolute_path", "~/notes/todo.txt"}}, ""},
      {"read_file", {{"project", "app"}, {"path", "/src/main.c"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    json got = run(t, c.action, c.input);
    if (c.wantError.empty()) {
      EXPECT_FALSE(got.contains("error")) << got.dump();
    } else {
      EXPECT_EQ(got.value("error", ""), c.wantError);
    }
  }

  // Searches over the whole project see none of it either.
  json g = run(t, "grep", {{"regex", secret}});
  // Searches walk the whole project, and every secret file there is denied by name or resolved
  // form, or sits behind a directory link, so none is read.
  EXPECT_EQ(g["total_matches"], 0) << g.dump();
  // find_path lists only files, and of everything in app only src/main.c passes all checks.
  json f = run(t, "find_path", {{"glob", "**"}});
  EXPECT_EQ(f["matches"], json::array({"app/src/main.c"})) << f.dump();

  // Allowed-path prefix tricks.
  cfg_.tunnel->tools.filesystem.allowedPaths = {"~/notes"};
  // Same tool t: it sees the new allowed list because its loader rereads the saved file.
  saveConfig();
  // ~/notes-old begins with the text ~/notes but is not below it.
  EXPECT_EQ(run(t, "read_file", {{"absolute_path", "~/notes-old/old.txt"}})["error"],
            "path \"~/notes-old/old.txt\" is not within any allowed path");
  // The allowed path itself passes, since a path is within itself, and fails only later as a
  // directory.
  EXPECT_EQ(run(t, "read_file", {{"absolute_path", "~/notes"}})["error"], "path is a directory, not a file: ~/notes");

  // Not one open or read of a protected file or directory.
  alignas(struct inotify_event) char buf[8192];
  // One read drains the queued events; n is -1 when nothing came, and the loop is skipped.
  ssize_t n = ::read(ino, buf, sizeof buf);
  std::vector<std::string> touched;
  for (ssize_t off = 0; n > 0 && off < n;) {
    auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
    // Events on entries inside a watched directory carry a name, while events on the watched item
    // itself have len 0.
    touched.push_back(watched[ev->wd] + (ev->len ? "/" + std::string(ev->name) : ""));
    // Each record is the fixed header plus len bytes of padded name.
    off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
  }
  ::close(ino);
  EXPECT_TRUE(touched.empty()) << "opened: " << ::testing::PrintToString(touched);
}

// Links that stay inside the project: a link to a file may be read, a link
// to a directory is never followed, by reads or by searches.
TEST_F(FilesystemToolTest, LinksInsideTheProject) {
  // current links to a directory inside the project, and alias.txt is a relative link to a file
  // there; only the latter may be followed.
  writeFile(app_ / "real/a.txt", "needle\n");
  fs::create_symlink(app_ / "real", app_ / "current");
  fs::create_symlink("real/a.txt", app_ / "alias.txt");
  auto t = tool();
  const std::string h = home_.string();
  EXPECT_EQ(run(t, "read_file", {{"project", "app"}, {"path", "alias.txt"}})["content"], "needle\n");
  // Refused although the target lies inside the project, because no element below the root may be
  // a link to a directory.
  EXPECT_EQ(run(t, "read_file", {{"project", "app"}, {"path", "current/a.txt"}})["error"],
            "access denied: " + h + "/app/current/a.txt");
  EXPECT_EQ(run(t, "list_directory", {{"project", "app"}, {"path", "current"}})["error"],
            "access denied: " + h + "/app/current");
  json g = run(t, "grep", {{"regex", "needle"}});
  std::vector<std::string> paths;
  for (auto& m : g["matches"]) paths.push_back(m["path"]);
  // alias.txt sorts before real/a.txt, and no path through current appears.
  EXPECT_EQ(paths, (std::vector<std::string>{"app/alias.txt", "app/real/a.txt"}));
  EXPECT_EQ(run(t, "find_path", {{"glob", "**/*.txt"}})["matches"], json::array({"app/alias.txt", "app/real/a.txt"}));
}

// The listing shows hidden and deny-listed names such as .env, since it exposes names and
// metadata, not contents.
TEST_F(FilesystemToolTest, ListDirectory) {
  writeFile(app_ / "b.txt", "hello");
  writeFile(app_ / ".hidden", "");
  writeFile(app_ / ".env", "x");
  fs::create_directories(app_ / "a");
  auto t = tool();
  json root = run(t, "list_directory", {{"project", "app"}, {"path", "."}});
  ASSERT_FALSE(root.contains("error")) << root.dump();
  EXPECT_EQ(root["path"], "app");
  // Four entries in byte order: dot names first, then a and b.txt.
  EXPECT_EQ(root["count"], 4);
  std::vector<std::string> names;
  for (auto& e : root["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".env", ".hidden", "a", "b.txt"}));
  json b = root["entries"][3];
  EXPECT_EQ(b["is_dir"], false);
  EXPECT_EQ(b["size"], 5);
  EXPECT_TRUE(b["modified"].get<std::string>().ends_with("Z"));
  // modified is second-precision UTC, 20 characters ending in Z.
  EXPECT_EQ(b["modified"].get<std::string>().size(), 20u);
  EXPECT_FALSE(root["entries"][1].contains("size"));  // empty file: size left out
  EXPECT_EQ(root["entries"][2]["is_dir"], true);

  // An empty directory gives an empty array and count 0.
  EXPECT_EQ(run(t, "list_directory", {{"project", "app"}, {"path", "a"}}),
            (json{{"path", "app/a"}, {"entries", json::array()}, {"count", 0}}));
  EXPECT_EQ(run(t, "list_directory", {{"project", "app"}, {"path", "b.txt"}})["error"],
            "path is not a directory: b.txt");
  EXPECT_EQ(run(t, "list_directory", {{"project", "app"}, {"path", "zz"}})["error"], "directory not found: zz");
  EXPECT_EQ(run(t, "list_directory", json::object())["error"], "either 'project' or 'absolute_path' is required");
}

// The default search ignores case, and .git and node/.cache are hidden directories that are never
// entered. That leaves four matches: Hello, hello again, HELLO and hello at top.
TEST_F(FilesystemToolTest, GrepBasics) {
  writeFile(app_ / "src/a.go", "package main\nfunc Hello() {}\n// hello again\r\n");
  writeFile(app_ / "src/b.txt", "one\ntwo HELLO\nthree\nfour\n");
  writeFile(app_ / "top.txt", "hello at top");
  writeFile(app_ / ".git/config", "hello hidden");
  writeFile(app_ / "node/.cache/x.txt", "hello hidden too");
  auto t = tool();

  json g = run(t, "grep", {{"regex", "hello"}});
  ASSERT_FALSE(g.contains("error")) << g.dump();
  EXPECT_EQ(g["total_matches"], 4);
  std::vector<std::pair<std::string, int>> where;
  for (auto& m : g["matches"]) where.emplace_back(m["path"], m["line_number"]);
  // walk order: entries sorted by name inside each directory
  EXPECT_EQ(where, (std::vector<std::pair<std::string, int>>{
                       {"app/src/a.go", 2}, {"app/src/a.go", 3}, {"app/src/b.txt", 2}, {"app/top.txt", 1}}));
  EXPECT_EQ(g["matches"][1]["line"], "// hello again");  // the carriage return is removed
  EXPECT_EQ(g["limit"], 20);
  EXPECT_EQ(g["has_more"], false);

  // Matching case keeps only "hello again" and "hello at top".
  EXPECT_EQ(run(t, "grep", {{"regex", "hello"}, {"case_sensitive", true}})["total_matches"], 2);
  EXPECT_EQ(run(t, "grep", {{"regex", "hello"}, {"include_pattern", "*.txt"}})["total_matches"], 1);
  EXPECT_EQ(run(t, "grep", {{"regex", "hello"}, {"include_pattern", "**/*.txt"}})["total_matches"], 2);
  EXPECT_EQ(run(t, "grep", {{"regex", "again$"}})["total_matches"], 1);  // line-by-line path, CR removed first
  EXPECT_EQ(run(t, "grep", {{"regex", "^two"}})["total_matches"], 1);
  EXPECT_EQ(run(t, "grep", {{"regex", "one\\s+two"}})["total_matches"], 0);  // never across lines

  json c = run(t, "grep", {{"regex", "three"}, {"context_lines", 9}});
  EXPECT_EQ(c["matches"][0]["context_pre"], json::array({"one", "two HELLO"}));
  EXPECT_EQ(c["matches"][0]["context_post"], json::array({"four"}));
  json none = run(t, "grep", {{"regex", "zzz"}});
  // No match gives matches null rather than an empty array, with the page size 20 as limit.
  EXPECT_EQ(none,
            (json{{"matches", nullptr}, {"total_matches", 0}, {"offset", 0}, {"limit", 20}, {"has_more", false}}));
  // Only the prefix is checked; the rest is the regex library's own message.
  EXPECT_EQ(run(t, "grep", {{"regex", "("}})["error"].get<std::string>().rfind("invalid regex: ", 0), 0u);
  EXPECT_EQ(run(t, "grep", json::object())["error"], "regex is required");
  EXPECT_EQ(run(t, "grep", {{"regex", "x"}, {"project", "nope"}})["error"], "project \"nope\" not found");
}

// Plain words take a faster route than other patterns; both must find the
// same lines, also where case folding reaches beyond ASCII.
TEST_F(FilesystemToolTest, PlainWordsAndPatternsAgree) {
  // Each line is repeated 50 times, so every word is found at least 50 times when case is ignored,
  // more than a page even from offset 3.
  std::string text;
  const char* lines[] = {"pthread_mutex_t m;",
                         "MUTEX here",
                         "no match",
                         "MuTeX\r",
                         "",
                         "x",
                         "mutex",
                         "\xe2\x84\xaa"
                         "elvin scale",
                         "KELVIN",
                         "long \xc5\xbftring",
                         "xx mutex xx"};
  for (int rep = 0; rep < 50; ++rep)
    for (const char* l : lines) text += std::string(l) + "\n";
  writeFile(app_ / "a.txt", text);
  // b.txt ends without a line feed, so its last line has none.
  writeFile(app_ / "b.txt", "tail without newline mutex");
  auto t = tool();
  for (const char* word : {"mutex", "kelvin", "string", "MUTEX"}) {
    SCOPED_TRACE(word);
    for (bool caseSensitive : {false, true}) {
      // Wrapping the word in a non-capturing group keeps the same matches but stops it being a
      // plain word, so the two replies must be identical, paging included.
      json plain = run(t, "grep", {{"regex", word}, {"case_sensitive", caseSensitive}, {"offset", 3}});
      json grouped = run(
          t, "grep", {{"regex", std::string("(?:") + word + ")"}, {"case_sensitive", caseSensitive}, {"offset", 3}});
      EXPECT_EQ(plain, grouped);
      if (!caseSensitive) {
        EXPECT_GE(plain["total_matches"].get<int>(), 50);
      }
    }
  }
}

// 45 matching lines against pages of 20.
TEST_F(FilesystemToolTest, GrepPagination) {
  std::string text;
  for (int i = 0; i < 45; ++i) text += "match " + std::to_string(i) + "\n";
  writeFile(app_ / "many.txt", text);
  auto t = tool();
  json p = run(t, "grep", {{"regex", "match"}, {"offset", 40}});
  EXPECT_EQ(p["matches"].size(), 5u);
  EXPECT_EQ(p["matches"][0]["line_number"], 41);
  EXPECT_EQ(p["has_more"], false);
  EXPECT_EQ(run(t, "grep", {{"regex", "match"}, {"offset", 20}})["has_more"], true);
  // An offset past the end is clamped to the total, 45, with an empty array, and a negative offset
  // becomes 0.
  json past = run(t, "grep", {{"regex", "match"}, {"offset", 100}});
  EXPECT_EQ(past["matches"], json::array());
  EXPECT_EQ(past["offset"], 45);
  EXPECT_EQ(run(t, "grep", {{"regex", "match"}, {"offset", -4}})["offset"], 0);
}

// The file holding a 70000-character line yields no match, even for the needle on its first line;
// a 60000-character line does not stop ok.txt being searched.
TEST_F(FilesystemToolTest, GrepSkipsFilesWithOverlongLines) {
  writeFile(app_ / "long.txt", "needle\n" + std::string(70000, 'x') + "\n");
  writeFile(app_ / "ok.txt", "needle\n" + std::string(60000, 'x') + "\n");
  EXPECT_EQ(run("grep", {{"regex", "needle"}})["total_matches"], 1);
}

// The search never enters a hidden directory, including when the project root itself is one.
TEST_F(FilesystemToolTest, HiddenProjectRootYieldsNothing) {
  writeFile(home_ / ".dotproj/a.txt", "needle");
  cfg_.projects.push_back({"dot", "~/.dotproj"});
  saveConfig();
  EXPECT_EQ(run("grep", {{"regex", "needle"}, {"project", "dot"}})["total_matches"], 0);
  EXPECT_EQ(run("find_path", {{"glob", "**"}, {"project", "dot"}})["total_matches"], 0);
}

// Walk order is byte order within each directory (a.go, cmd, z.go). Dot entries are skipped, and
// the directory dir.go is not listed although it matches *.go. A glob without a slash stays at the
// top level.
TEST_F(FilesystemToolTest, FindPath) {
  for (const char* p : {"z.go", "a.go", "cmd/main.go", "cmd/x/y.go", "README.md", ".hidden.go", ".dir/h.go"})
    writeFile(app_ / p, "");
  fs::create_directories(app_ / "dir.go");
  auto t = tool();
  EXPECT_EQ(run(t, "find_path", {{"glob", "*.go"}})["matches"], json::array({"app/a.go", "app/z.go"}));
  EXPECT_EQ(run(t, "find_path", {{"glob", "**/*.go"}})["matches"],
            json::array({"app/a.go", "app/cmd/main.go", "app/cmd/x/y.go", "app/z.go"}));
  // No match gives null, as in grep, with the page size 50 as limit.
  json none = run(t, "find_path", {{"glob", "*.rs"}});
  EXPECT_EQ(none["matches"], nullptr);
  EXPECT_EQ(none["limit"], 50);
  EXPECT_EQ(run(t, "find_path", json::object())["error"], "glob is required");
}

// Bad inputs appear in the order the checks run; "app" with a valid path fails only at the
// duplicate check, under the lock.
TEST_F(FilesystemToolTest, ProjectsAddListRemove) {
  fs::create_directories(home_ / "work");
  writeFile(home_ / "file.txt", "");
  auto t = tool();
  struct Case {
    json input;
    std::string wantError;
  };
  const Case bad[] = {
      {{{"path", "~/work"}}, "name is required"},
      {{{"name", "x"}}, "path is required"},
      {{{"name", "-x"}, {"path", "~/work"}},
       "invalid project name \"-x\": must be alphanumeric with hyphens/underscores, starting with alphanumeric"},
      {{{"name", "a b"}, {"path", "~/work"}},
       "invalid project name \"a b\": must be alphanumeric with hyphens/underscores, starting with alphanumeric"},
      {{{"name", "w"}, {"path", "~/missing"}},
       "path does not exist: ~/missing (expanded to " + home_.string() + "/missing)"},
      {{{"name", "w"}, {"path", "~/file.txt"}},
       "path is not a directory: ~/file.txt (expanded to " + home_.string() + "/file.txt)"},
      {{{"name", "app"}, {"path", "~/work"}}, "project \"app\" already exists"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(run(t, "add_project", c.input).value("error", ""), c.wantError);
  }
  // The configuration keeps "~/work" as given, while the reply and list_projects show it expanded.
  json added = run(t, "add_project", {{"name", "work_1"}, {"path", "~/work"}});
  EXPECT_EQ(added, (json{{"success", true}, {"project", {{"name", "work_1"}, {"path", (home_ / "work").string()}}}}));
  auto cfg = config::loadFromPath(cfgPath_);
  ASSERT_TRUE(cfg.has_value());
  ASSERT_EQ(cfg->projects.size(), 2u);
  EXPECT_EQ(cfg->projects[1].path, "~/work");  // stored as given

  EXPECT_EQ(run(t, "list_projects", json::object()),
            (json{{"projects",
                   {{{"name", "app"}, {"path", app_.string()}},
                    {{"name", "work_1"}, {"path", (home_ / "work").string()}}}}}));

  // remove_project removes every entry of the name
  cfg->projects.push_back({"work_1", "~/work"});
  // A second work_1 is written straight into the file, and one remove_project call takes both.
  ASSERT_TRUE(cfg->save().has_value());
  EXPECT_EQ(run(t, "remove_project", {{"name", "work_1"}}), (json{{"success", true}, {"removed", "work_1"}}));
  cfg = config::loadFromPath(cfgPath_);
  ASSERT_EQ(cfg->projects.size(), 1u);
  EXPECT_EQ(run(t, "remove_project", {{"name", "work_1"}})["error"], "project \"work_1\" not found");
  EXPECT_EQ(run(t, "remove_project", json::object())["error"], "name is required");

  // An empty loader: anything needing the configuration reports it unavailable.
  auto noLoader = newFilesystemTool({}, {}, 0);
  EXPECT_EQ(run(noLoader, "remove_project", {{"name", "x"}})["error"], "config loader not available");
  EXPECT_EQ(run(t, "nope", json::object())["error"], "unknown action: nope");
}

TEST(FilesystemToolCatalogue, ActionsHintsAndSchemas) {
  // The catalogue needs no loader. One extra deny pattern after the seven defaults gives eight,
  // and size 0 means the 1 MiB default.
  auto t = newFilesystemTool({}, {"~/private"}, 0);
  EXPECT_EQ(t->name(), "filesystem");
  EXPECT_EQ(t->description(), "Read files, list directories, and search code in configured projects");
  std::vector<std::string> names;
  for (const Action& a : t->actions()) {
    names.push_back(a.name);
    ASSERT_TRUE(a.annotations.has_value());
    // Only the two project-editing actions are not read-only; all are marked idempotent,
    // non-destructive and closed-world.
    EXPECT_EQ(a.annotations->readOnlyHint, a.name != "add_project" && a.name != "remove_project") << a.name;
    EXPECT_EQ(a.annotations->destructiveHint, false);
    EXPECT_EQ(a.annotations->idempotentHint, true);
    EXPECT_EQ(a.annotations->openWorldHint, false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_projects", "add_project", "remove_project", "read_file",
                                             "list_directory", "grep", "find_path"}));
  EXPECT_EQ(t->actions()[0].inputSchema, R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(t->actions()[6].inputSchema,
            R"j({"type":"object","properties":{"glob":{"type":"string","description":"Glob pattern to match file )j"
            R"j(paths (e.g., '**/*.go', '**/test_*.py')"},"project":{"type":"string","description":"Optional: )j"
            R"j(limit search to a specific project"},"offset":{"type":"integer","description":"Optional: )j"
            R"j(pagination offset (default: 0)"}},"required":["glob"],"additionalProperties":false})j");
  EXPECT_EQ(t->denyPaths().size(), 8u);
  EXPECT_EQ(t->denyPaths().back(), "~/private");
  EXPECT_EQ(t->maxFileSize(), 1048576);
  // execute fails on an unknown action before any JSON parsing.
  auto bad = t->execute("chmod", "{}", {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown action: chmod");
}

}  // namespace
}  // namespace tunnel::tools
