// grep and find_path: a walk over the selected projects in lexical order.
//
// The walk works on directory file descriptors (openat with O_NOFOLLOW), so a
// directory renamed or replaced by a link while we walk cannot lead us out of
// the project, and no path is resolved twice. Entries whose names begin with
// "." are skipped, links to directories are never followed, and a link to a
// file is used only when its target lies inside the project root and passes
// the deny check.
//
// grep searches each file as one buffer with a multi-line form of the pattern
// to find candidate lines quickly, then confirms every candidate against the
// line alone, so the result is exactly that of a line-by-line search. Patterns
// whose meaning depends on where the text ends ($, \A, \z, or turning the
// multi-line flag off) are searched line by line.
#include "base/glob.h"
#include "base/wire_json.h"
#include "tunnel/tools/filesystem_input.h"
#include "tunnel/tools/filesystem_internal.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tunnel::tools {

using base::Errc;

namespace {

// Longest line a search reads; a longer one makes the whole file unreadable.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Deeper trees are not walked (each level holds a directory descriptor).
constexpr int kMaxDepth = 256;

struct FileEntry {
  std::string_view rel;  // path relative to the project root
  int dirfd = -1;        // directory holding the entry
  const char* name = nullptr;
  const std::string* linkTarget = nullptr;  // resolved target of a link, else null
  bool regular = false;                     // known to be a regular file (or a link to one)
};

class Walker {
 public:
  Walker(const FilesystemToolImpl& tool, std::stop_token stop) : tool_(tool), stop_(std::move(stop)) {}

  // Calls onFile(entry) for every file of the project that may be read.
  template <class F>
  void walk(const std::string& root, F&& onFile) {
    auto slash = root.rfind('/');
    std::string_view base =
        slash == std::string::npos ? std::string_view(root) : std::string_view(root).substr(slash + 1);
    if (base.starts_with(".")) return;
    char buf[PATH_MAX];
    if (!::realpath(root.c_str(), buf)) return;
    realRoot_ = buf;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Children are joined with "/", so the file system root starts empty.
    std::string rel, abs = root == "/" ? "" : root, real = realRoot_ == "/" ? "" : realRoot_;
    walkDir(fd, rel, abs, real, 0, onFile);
  }

 private:
  template <class F>
  void walkDir(int fd, std::string& rel, std::string& abs, std::string& real, int depth, F& onFile) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    struct Item {
      std::string name;
      unsigned char type;
    };
    std::vector<Item> items;
    while (struct dirent* ent = ::readdir(dir)) {
      if (ent->d_name[0] == '.') continue;  // hidden entries, "." and ".."
      items.push_back(Item{ent->d_name, ent->d_type});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    int dfd = ::dirfd(dir);
    const std::size_t relLen = rel.size(), absLen = abs.size(), realLen = real.size();
    for (Item& item : items) {
      if (stop_.stop_requested()) break;
      unsigned char type = item.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
      }
      if (!rel.empty()) rel += '/';
      rel += item.name;
      abs += '/';
      abs += item.name;
      real += '/';
      real += item.name;
      if (type == DT_DIR) {
        if (depth < kMaxDepth) {
          int child = ::openat(dfd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (child >= 0) walkDir(child, rel, abs, real, depth + 1, onFile);
        }
      } else if (type == DT_LNK) {
        visitLink(dfd, item.name.c_str(), rel, abs, onFile);
      } else if (!tool_.denied(abs, real)) {
        onFile(FileEntry{rel, dfd, item.name.c_str(), nullptr, type == DT_REG});
      }
      rel.resize(relLen);
      abs.resize(absLen);
      real.resize(realLen);
    }
    ::closedir(dir);
  }

  template <class F>
  void visitLink(int dfd, const char* name, const std::string& rel, const std::string& abs, F& onFile) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, 0) != 0) return;  // dangling
    if (S_ISDIR(st.st_mode)) return;                // never follow a link to a directory
    char buf[PATH_MAX];
    if (!::realpath(abs.c_str(), buf)) return;
    std::string target = buf;
    // A link leading out of the project is refused like a denied path.
    if (!isWithin(target, realRoot_) || tool_.denied(abs, target)) return;
    onFile(FileEntry{rel, dfd, name, &target, S_ISREG(st.st_mode)});
  }

  const FilesystemToolImpl& tool_;
  std::stop_token stop_;
  std::string realRoot_;
};

// Opens a file entry for reading without following links (a link entry is
// opened through its checked target) and without blocking on a FIFO.
int openEntry(const FileEntry& e) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (e.linkTarget) return ::open(e.linkTarget->c_str(), kFlags);
  return ::openat(e.dirfd, e.name, kFlags);
}

// A read buffer reused from file to file; it grows but is never cleared.
class FileBuffer {
 public:
  char* reserve(std::size_t n) {
    if (n > cap_) {
      cap_ = std::max(n, cap_ * 2);
      data_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    return data_.get();
  }
  std::size_t capacity() const { return cap_; }
  char* data() { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
};

// Reads a regular file of at most `max` bytes; nullopt when it is not one or
// cannot be read. The view stays valid until the next read.
std::optional<std::string_view> readSmallFile(const FileEntry& e, std::int64_t max, FileBuffer& buf) {
  if (!e.regular) return std::nullopt;
  int fd = openEntry(e);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the limit shows a file that grew past it meanwhile.
  const auto want = static_cast<std::size_t>(max) + 1;
  char* data = buf.reserve(std::min(want, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t got = 0;
  bool ok = true;
  while (true) {
    if (got == buf.capacity()) {
      if (got >= want) break;
      // The file grew while we read: keep what we have and read on.
      FileBuffer bigger;
      char* more = bigger.reserve(std::min(want, got * 2));
      std::memcpy(more, data, got);
      buf = std::move(bigger);
      data = buf.data();
    }
    ssize_t n = ::read(fd, data + got, buf.capacity() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || static_cast<std::int64_t>(got) > max) return std::nullopt;
  return std::string_view(data, got);
}

struct GrepMatch {
  std::string path;
  std::int64_t lineNumber = 0;
  std::string line;
  std::vector<std::string> pre, post;
};

// True when the pattern's meaning depends on where the searched text ends.
bool needsLineByLine(std::string_view pattern) {
  if (pattern.find('$') != std::string_view::npos) return true;
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return true;
  for (std::size_t i = pattern.find("(?"); i != std::string_view::npos; i = pattern.find("(?", i + 2)) {
    std::size_t j = i + 2;
    bool negated = false;
    while (j < pattern.size() && pattern[j] != ')' && pattern[j] != ':') {
      if (pattern[j] == '-') negated = true;
      if (pattern[j] == 'm' && negated) return true;
      ++j;
    }
  }
  return false;
}

// For a pattern that is a plain ASCII word (no regex syntax), the byte of it
// least likely to occur in source text, lower-cased; -1 when there is none to
// use. "k" and "s" are never used: under case folding they also match the
// Kelvin sign and the long s, which do not contain them.
int literalAnchor(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > 256) return -1;
  // Letters from the most to the least common in code.
  static constexpr std::string_view kCommon = "etaoinrlcdhupmfgbywvxjqz";
  int best = -1;
  std::size_t bestRank = 0;
  for (char ch : pattern) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::strchr("\\.+*?()[]{}|^$", c)) return -1;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (c < 'a' || c > 'z' || c == 'k' || c == 's') continue;
    std::size_t rank = kCommon.find(static_cast<char>(c));
    if (rank == std::string_view::npos) continue;
    if (best < 0 || rank > bestRank) {
      best = c;
      bestRank = rank;
    }
  }
  return best;
}

std::string_view stripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

class FileSearcher {
 public:
  FileSearcher(const RE2& line, const RE2* buffer, std::int64_t contextLines, std::int64_t pageStart,
               std::int64_t pageEnd)
      : line_(line), buffer_(buffer), context_(contextLines), pageStart_(pageStart), pageEnd_(pageEnd) {}

  std::int64_t total = 0;
  std::vector<GrepMatch> page;

  // Candidate lines are those holding this byte (both cases of a letter).
  void setAnchor(int anchor) { anchor_ = anchor; }
  // A plain word the pattern stands for, when comparing bytes gives the same
  // answer as the pattern (ASCII without "k" and "s", whose case folding
  // reaches beyond ASCII).
  void setLiteral(std::string word, bool caseSensitive) {
    literal_ = std::move(word);
    literalCaseSensitive_ = caseSensitive;
    if (!caseSensitive)
      for (char& c : literal_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }

  void search(std::string_view data, const std::string& reportedPath) {
    if (data.empty()) return;
    if (data.size() > kMaxLineBytes && hasLongLine(data)) return;
    data_ = data;
    path_ = &reportedPath;
    countedPos_ = 0;
    countedLines_ = 0;
    if (anchor_ >= 0) {
      searchAnchored();
    } else if (buffer_) {
      searchBuffer();
    } else {
      searchLines();
    }
  }

 private:
  // Looks one window ahead at a time: the last line end within the longest
  // allowed line from a line start shows that every line up to it is short.
  static bool hasLongLine(std::string_view data) {
    std::size_t start = 0;
    while (data.size() - start > kMaxLineBytes) {
      const void* nl = ::memrchr(data.data() + start, '\n', kMaxLineBytes + 1);
      if (!nl) return true;
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1;
    }
    return false;
  }

  // Start of the line holding `at`, no earlier than `floor` (a line start).
  std::size_t lineStart(std::size_t at, std::size_t floor) const {
    if (at <= floor) return floor;
    const void* nl = ::memrchr(data_.data() + floor, '\n', at - floor);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data_.data()) + 1 : floor;
  }

  std::size_t lineEnd(std::size_t from) const {
    const void* nl = std::memchr(data_.data() + from, '\n', data_.size() - from);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data_.data()) : data_.size();
  }

  // 0-based number of the line starting at `start` (start >= countedPos_).
  std::int64_t lineIndex(std::size_t start) {
    const char* p = data_.data() + countedPos_;
    const char* end = data_.data() + start;
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (!nl) break;
      ++countedLines_;
      p = static_cast<const char*>(nl) + 1;
    }
    countedPos_ = start;
    return countedLines_;
  }

  void record(std::size_t start, std::size_t end, std::int64_t index) {
    std::int64_t n = total++;
    if (n < pageStart_ || n >= pageEnd_) return;
    GrepMatch m;
    m.path = *path_;
    m.lineNumber = index + 1;
    m.line = std::string(stripCR(data_.substr(start, end - start)));
    // Up to context_ lines before and after, within the file.
    std::size_t s = start;
    for (std::int64_t k = 0; k < context_ && s > 0; ++k) {
      std::size_t prevEnd = s - 1;  // the '\n' ending the previous line
      std::size_t prevStart = prevEnd;
      while (prevStart > 0 && data_[prevStart - 1] != '\n') --prevStart;
      m.pre.insert(m.pre.begin(), std::string(stripCR(data_.substr(prevStart, prevEnd - prevStart))));
      s = prevStart;
    }
    std::size_t e = end;
    for (std::int64_t k = 0; k < context_ && e < data_.size() && e + 1 < data_.size(); ++k) {
      std::size_t nextStart = e + 1;
      std::size_t nextEnd = lineEnd(nextStart);
      m.post.emplace_back(stripCR(data_.substr(nextStart, nextEnd - nextStart)));
      e = nextEnd;
    }
    page.push_back(std::move(m));
  }

  void searchLines() {
    std::size_t start = 0;
    std::int64_t index = 0;
    while (start < data_.size()) {
      std::size_t end = lineEnd(start);
      if (RE2::PartialMatch(stripCR(data_.substr(start, end - start)), line_)) record(start, end, index);
      ++index;
      start = end + 1;
    }
  }

  void searchBuffer() {
    std::size_t pos = 0;
    const std::size_t n = data_.size();
    while (pos < n) {
      re2::StringPiece hit;
      if (!buffer_->Match(re2::StringPiece(data_.data(), data_.size()), pos, n, RE2::UNANCHORED, &hit, 1)) return;
      auto at = static_cast<std::size_t>(hit.data() - data_.data());
      if (at >= n) return;  // an empty match after the last line end
      std::size_t start = lineStart(at, pos);
      std::size_t end = lineEnd(at);
      if (data_[at] == '\n' && at > start) end = at;  // a match starting at this line's end
      if (RE2::PartialMatch(stripCR(data_.substr(start, end - start)), line_)) record(start, end, lineIndex(start));
      pos = end + 1;
    }
  }

  // Every line holding the anchor byte is checked against the pattern; lines
  // without it cannot match.
  void searchAnchored() {
    const char* base = data_.data();
    const std::size_t n = data_.size();
    auto lower = static_cast<unsigned char>(anchor_);
    unsigned char upper = lower >= 'a' && lower <= 'z' ? static_cast<unsigned char>(lower - 32) : lower;
    auto find = [&](unsigned char c, std::size_t from) -> std::size_t {
      const void* hit = std::memchr(base + from, c, n - from);
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - base) : n;
    };
    std::size_t nextLower = find(lower, 0);
    std::size_t nextUpper = upper == lower ? n : find(upper, 0);
    std::size_t from = 0;  // start of the first line not yet looked at
    while (true) {
      std::size_t at = std::min(nextLower, nextUpper);
      if (at >= n) return;
      std::size_t start = lineStart(at, from);
      std::size_t end = lineEnd(at);
      if (lineMatches(stripCR(data_.substr(start, end - start)))) record(start, end, lineIndex(start));
      if (end >= n) return;
      from = end + 1;
      if (nextLower <= end) nextLower = find(lower, end + 1);
      if (nextUpper <= end && upper != lower) nextUpper = find(upper, end + 1);
    }
  }

  bool lineMatches(std::string_view line) const {
    if (literal_.empty()) return RE2::PartialMatch(line, line_);
    if (literalCaseSensitive_) return line.find(literal_) != std::string_view::npos;
    const std::size_t m = literal_.size();
    for (std::size_t i = 0; i + m <= line.size(); ++i) {
      std::size_t j = 0;
      while (j < m && std::tolower(static_cast<unsigned char>(line[i + j])) == static_cast<unsigned char>(literal_[j]))
        ++j;
      if (j == m) return true;
    }
    return false;
  }

  const RE2& line_;
  const RE2* buffer_;
  int anchor_ = -1;
  std::string literal_;
  bool literalCaseSensitive_ = false;
  std::int64_t context_;
  std::int64_t pageStart_, pageEnd_;
  std::string_view data_;
  const std::string* path_ = nullptr;
  std::size_t countedPos_ = 0;
  std::int64_t countedLines_ = 0;
};

struct Page {
  std::int64_t offset = 0;
  bool hasMore = false;
};

Page pageOf(std::int64_t requested, std::int64_t total, std::int64_t shown) {
  Page p;
  p.offset = std::clamp<std::int64_t>(requested, 0, total);
  p.hasMore = p.offset + shown < total;
  return p;
}

}  // namespace

base::Result<std::string> FilesystemToolImpl::grep(std::stop_token stop, std::string_view input) const {
  auto params = decodeGrep(input);
  if (!params) return std::unexpected(params.error());
  if (params->regex.empty()) return base::fail(Errc::invalidInput, "regex is required");
  std::string pattern = params->caseSensitive ? params->regex : "(?i)" + params->regex;
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 lineRE(pattern, opts);
  if (!lineRE.ok()) return base::fail(Errc::invalidInput, "invalid regex: " + lineRE.error());
  std::unique_ptr<RE2> bufferRE;
  if (!needsLineByLine(params->regex)) {
    bufferRE = std::make_unique<RE2>("(?m)" + pattern, opts);
    if (!bufferRE->ok()) bufferRE.reset();
  }
  std::int64_t context = std::clamp<std::int64_t>(params->contextLines, 0, 5);
  auto projects = selectProjects(params->project);
  if (!projects) return std::unexpected(projects.error());

  std::optional<base::Glob> include;
  if (!params->includePattern.empty()) include.emplace(params->includePattern);
  std::int64_t pageStart = std::max<std::int64_t>(params->offset, 0);
  FileSearcher searcher(lineRE, bufferRE.get(), context, pageStart, pageStart + kGrepPageSize);
  searcher.setAnchor(literalAnchor(params->regex));
  if (literalAnchor(params->regex) >= 0 && params->regex.find_first_of("kKsS") == std::string::npos)
    searcher.setLiteral(params->regex, params->caseSensitive);
  FileBuffer buf;
  std::string reported;
  for (const config::Project& project : *projects) {
    if (stop.stop_requested()) break;
    auto root = expandPath(project.path);
    if (!root) continue;
    Walker walker(*this, stop);
    walker.walk(*root, [&](const FileEntry& e) {
      if (include && !include->match(e.rel)) return;
      auto data = readSmallFile(e, maxFileSize, buf);
      if (!data) return;
      reported.assign(project.name).append("/").append(e.rel);
      searcher.search(*data, reported);
    });
  }

  std::int64_t total = searcher.total;
  Page page = pageOf(params->offset, total, static_cast<std::int64_t>(searcher.page.size()));
  base::WireJsonWriter w;
  w.beginObject().key("matches");
  if (total == 0) {
    w.null();
  } else {
    w.beginArray();
    for (const GrepMatch& m : searcher.page) {
      w.beginObject().key("path").string(m.path).key("line_number").integer(m.lineNumber).key("line").string(m.line);
      if (!m.pre.empty()) {
        w.key("context_pre").beginArray();
        for (const auto& l : m.pre) w.string(l);
        w.endArray();
      }
      if (!m.post.empty()) {
        w.key("context_post").beginArray();
        for (const auto& l : m.post) w.string(l);
        w.endArray();
      }
      w.endObject();
    }
    w.endArray();
  }
  w.key("total_matches").integer(total).key("offset").integer(page.offset);
  w.key("limit").integer(kGrepPageSize).key("has_more").boolean(page.hasMore).endObject();
  return w.take();
}

base::Result<std::string> FilesystemToolImpl::findPath(std::stop_token stop, std::string_view input) const {
  auto params = decodeFindPath(input);
  if (!params) return std::unexpected(params.error());
  if (params->glob.empty()) return base::fail(Errc::invalidInput, "glob is required");
  auto projects = selectProjects(params->project);
  if (!projects) return std::unexpected(projects.error());
  base::Glob glob(params->glob);

  std::vector<std::string> matches;
  for (const config::Project& project : *projects) {
    if (stop.stop_requested()) break;
    auto root = expandPath(project.path);
    if (!root) continue;
    Walker walker(*this, stop);
    walker.walk(*root, [&](const FileEntry& e) {
      if (glob.match(e.rel)) matches.push_back(project.name + "/" + std::string(e.rel));
    });
  }
  std::sort(matches.begin(), matches.end());

  auto total = static_cast<std::int64_t>(matches.size());
  std::int64_t offset = std::clamp<std::int64_t>(params->offset, 0, total);
  std::int64_t end = std::min<std::int64_t>(offset + kFindPageSize, total);
  base::WireJsonWriter w;
  w.beginObject().key("matches");
  if (total == 0) {
    w.null();
  } else {
    w.beginArray();
    for (std::int64_t i = offset; i < end; ++i) w.string(matches[static_cast<std::size_t>(i)]);
    w.endArray();
  }
  w.key("total_matches").integer(total).key("offset").integer(offset);
  w.key("limit").integer(kFindPageSize).key("has_more").boolean(end < total).endObject();
  return w.take();
}

}  // namespace tunnel::tools
