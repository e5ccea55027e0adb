// grep and find_path: a walk over the selected projects in lexical order.
//
// The walk works on directory file descriptors (openat with O_NOFOLLOW), so a
// directory renamed or replaced by a link while we walk cannot lead us out of
// the project, and no path is resolved twice. Entries whose names begin with
// "." are skipped, links to directories are never followed, and a link to a
// file is used only when its target lies inside the project root and passes
// the deny check.
//
// grep reads each file into one buffer. When the pattern requires a piece of
// plain text (see filesystem_literal.h), that text is looked for first and
// only the lines holding it are matched against the pattern; otherwise a
// multi-line form of the pattern, which may not match a line end, finds
// candidate lines over the whole buffer, a stretch of lines at a time.
// Either way every candidate is confirmed against the line alone, so the
// result is exactly that of a line-by-line search. Patterns whose meaning
// depends on where the text ends ($, \A, \z, or turning the multi-line flag
// off) and have no required text are searched line by line. Line numbers are
// counted only for the matches that are shown.
//
// With more than one search thread, the walk runs on the calling thread and
// hands opened files (grep) or subtrees (find_path) to a pool, in which the
// calling thread also works; results are merged back in walk order, so the
// answer is the same as with one thread. At most a fixed window of jobs is
// open or waiting to be merged at any time.
#include "base/glob.h"
#include "base/wire_json.h"
#include "tunnel/tools/filesystem_input.h"
#include "tunnel/tools/filesystem_internal.h"
#include "tunnel/tools/filesystem_literal.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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
// Within one file, a stop request is looked at after this many bytes.
constexpr std::size_t kCancelCheckBytes = 1 << 20;

struct FileEntry {
  std::string_view rel;  // path relative to the project root
  int dirfd = -1;        // directory holding the entry
  const char* name = nullptr;
  const std::string* linkTarget = nullptr;  // resolved target of a link, else null
  bool regular = false;                     // known to be a regular file (or a link to one)
};

// The order in which a directory's entries are visited.
enum class WalkOrder {
  byName,  // entry names compared bytewise
  byPath,  // as their paths would sort: a directory "a" after a file "a.c"
};

class Walker {
 public:
  Walker(const FilesystemToolImpl& tool, const SearchCancel& cancel, WalkOrder order)
      : tool_(tool), cancel_(cancel), order_(order) {}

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

  // Directories `depth` levels below the root are handed to onSplit (which
  // owns the opened descriptor) instead of being walked here.
  using Split =
      std::function<void(int fd, const std::string& rel, const std::string& abs, const std::string& real, int depth)>;
  void splitAt(int depth, Split onSplit) {
    splitDepth_ = depth;
    onSplit_ = std::move(onSplit);
  }
  const std::string& realRoot() const { return realRoot_; }

  // Walks a directory that a walker of the same project handed out.
  template <class F>
  void walkSplit(const std::string& realRoot, int fd, std::string rel, std::string abs, std::string real, int depth,
                 F&& onFile) {
    realRoot_ = realRoot;
    walkDir(fd, rel, abs, real, depth, onFile);
  }

 private:
  struct Item {
    std::string name;
    unsigned char type;
  };

  // Paths compare as their bytes; a directory's name is followed by "/" in
  // every path beneath it.
  static bool pathLess(const Item& a, const Item& b) {
    const std::size_t n = std::min(a.name.size(), b.name.size());
    if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c < 0;
    auto next = [n](const Item& i) -> unsigned char {
      if (i.name.size() > n) return static_cast<unsigned char>(i.name[n]);
      return i.type == DT_DIR ? '/' : 0;
    };
    return next(a) < next(b);
  }

  template <class F>
  void walkDir(int fd, std::string& rel, std::string& abs, std::string& real, int depth, F& onFile) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    int dfd = ::dirfd(dir);
    std::vector<Item> items;
    while (struct dirent* ent = ::readdir(dir)) {
      if (items.size() % 4096 == 4095 && cancel_.requested()) break;
      if (ent->d_name[0] == '.') continue;  // hidden entries, "." and ".."
      unsigned char type = ent->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
      }
      items.push_back(Item{ent->d_name, type});
    }
    if (order_ == WalkOrder::byName)
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    else
      std::sort(items.begin(), items.end(), pathLess);
    const std::size_t relLen = rel.size(), absLen = abs.size(), realLen = real.size();
    for (Item& item : items) {
      if (cancel_.requested()) break;
      if (!rel.empty()) rel += '/';
      rel += item.name;
      abs += '/';
      abs += item.name;
      real += '/';
      real += item.name;
      if (item.type == DT_DIR) {
        if (depth < kMaxDepth) {
          int child = ::openat(dfd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (child >= 0 && depth + 1 == splitDepth_)
            onSplit_(child, rel, abs, real, depth + 1);
          else if (child >= 0)
            walkDir(child, rel, abs, real, depth + 1, onFile);
        }
      } else if (item.type == DT_LNK) {
        visitLink(dfd, item.name.c_str(), rel, abs, onFile);
      } else if (!tool_.denied(abs, real)) {
        onFile(FileEntry{rel, dfd, item.name.c_str(), nullptr, item.type == DT_REG});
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
  const SearchCancel& cancel_;
  WalkOrder order_;
  std::string realRoot_;
  int splitDepth_ = -1;
  Split onSplit_;
};

// Opens a file entry for reading without following links (a link entry is
// opened through its checked target) and without blocking on a FIFO; -1 when
// it is not known to be a regular file or cannot be opened.
int openEntry(const FileEntry& e) {
  if (!e.regular) return -1;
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

// Reads an opened regular file of at most `max` bytes and closes it; nullopt
// when it is not one or cannot be read. The view stays valid until the next
// read into the same buffer.
std::optional<std::string_view> readOpenFile(int fd, std::int64_t max, FileBuffer& buf) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the limit shows a file that grew past it meanwhile.
  const auto want = static_cast<std::size_t>(max) + 1;
  const auto size = static_cast<std::size_t>(st.st_size);
  char* data = buf.reserve(std::min(want, size + 1));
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
    // A regular file that gave all its bytes in one read is at its end; this
    // spares a second read for nearly every file.
    if (got == size && size > 0 && got < buf.capacity()) break;
  }
  ::close(fd);
  if (!ok || static_cast<std::int64_t>(got) > max) return std::nullopt;
  return std::string_view(data, got);
}

struct GrepMatch {
  std::int64_t index = 0;  // 0-based among the file's matching lines
  std::string path;
  std::int64_t lineNumber = 0;
  std::string line;
  std::vector<std::string> pre, post;
};

// What searching one file found: the number of matching lines and the
// records asked for.
struct FileResult {
  std::int64_t count = 0;
  std::vector<GrepMatch> matches;
  bool cancelled = false;  // the search stopped inside the file
};

// True when the pattern's meaning depends on where the searched text ends,
// or it may match any byte (\C), line ends included.
bool needsLineByLine(std::string_view pattern) {
  if (pattern.find('$') != std::string_view::npos) return true;
  if (pattern.find("\\C") != std::string_view::npos) return true;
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

std::string_view stripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// How every file of one grep is searched; shared read-only by all threads.
struct GrepPlan {
  const RE2* line = nullptr;    // the pattern, for one line
  const RE2* buffer = nullptr;  // its multi-line form, or null
  std::optional<LiteralFinder> literal;
  bool literalIsPattern = false;  // finding the text is the whole answer
  std::int64_t context = 0;
};

class FileSearcher {
 public:
  FileSearcher(const GrepPlan& plan, const SearchCancel& cancel) : plan_(plan), cancel_(cancel) {}

  // Searches one file; keeps records of the matching lines whose index in
  // the file lies in [firstKept, endKept).
  FileResult search(std::string_view data, const std::string& reportedPath, std::int64_t firstKept,
                    std::int64_t endKept) {
    FileResult out;
    if (data.empty()) return out;
    if (data.size() > kMaxLineBytes && hasLongLine(data)) return out;
    data_ = data;
    path_ = &reportedPath;
    out_ = &out;
    firstKept_ = firstKept;
    endKept_ = endKept;
    countedPos_ = 0;
    countedLines_ = 0;
    nextCheck_ = kCancelCheckBytes;
    if (plan_.literal) {
      searchLiteral();
    } else if (plan_.buffer) {
      searchBuffer();
    } else {
      searchLines();
    }
    return out;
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

  // False when the search must end here; looks at the clock only now and then.
  bool goOn(std::size_t pos) {
    if (pos < nextCheck_) return true;
    nextCheck_ = pos + kCancelCheckBytes;
    if (!cancel_.requested()) return true;
    out_->cancelled = true;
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

  // Counts the matching line [start, end); builds its record only when it
  // was asked for. `knownIndex` is the line's number when already known.
  void record(std::size_t start, std::size_t end, std::int64_t knownIndex = -1) {
    std::int64_t n = out_->count++;
    if (n < firstKept_ || n >= endKept_) return;
    GrepMatch m;
    m.index = n;
    m.path = *path_;
    m.lineNumber = (knownIndex >= 0 ? knownIndex : lineIndex(start)) + 1;
    m.line = std::string(stripCR(data_.substr(start, end - start)));
    // Up to `context` lines before and after, within the file.
    std::size_t s = start;
    for (std::int64_t k = 0; k < plan_.context && s > 0; ++k) {
      std::size_t prevEnd = s - 1;  // the '\n' ending the previous line
      std::size_t prevStart = lineStart(prevEnd, 0);
      m.pre.insert(m.pre.begin(), std::string(stripCR(data_.substr(prevStart, prevEnd - prevStart))));
      s = prevStart;
    }
    std::size_t e = end;
    for (std::int64_t k = 0; k < plan_.context && e < data_.size() && e + 1 < data_.size(); ++k) {
      std::size_t nextStart = e + 1;
      std::size_t nextEnd = lineEnd(nextStart);
      m.post.emplace_back(stripCR(data_.substr(nextStart, nextEnd - nextStart)));
      e = nextEnd;
    }
    out_->matches.push_back(std::move(m));
  }

  bool lineMatches(std::size_t start, std::size_t end) const {
    return RE2::PartialMatch(stripCR(data_.substr(start, end - start)), *plan_.line);
  }

  void searchLines() {
    std::size_t start = 0;
    std::int64_t index = 0;
    while (start < data_.size()) {
      if (!goOn(start)) return;
      std::size_t end = lineEnd(start);
      if (lineMatches(start, end)) record(start, end, index);
      ++index;
      start = end + 1;
    }
  }

  // The end of the stretch of whole lines from `pos` (a line start) that is
  // searched before the next look at the clock: just past a line end about
  // kCancelCheckBytes on, or the end of the data.
  std::size_t stretchEnd(std::size_t pos) const {
    const std::size_t n = data_.size();
    if (n - pos <= kCancelCheckBytes) return n;
    const void* nl = std::memchr(data_.data() + pos + kCancelCheckBytes, '\n', n - pos - kCancelCheckBytes);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data_.data()) + 1 : n;
  }

  // Candidates are found a stretch at a time; the whole buffer stays the
  // context, so anchors and word boundaries see the same neighbours.
  void searchBuffer() {
    std::size_t pos = 0;
    const std::size_t n = data_.size();
    while (pos < n) {
      if (!goOn(pos)) return;
      const std::size_t stop = stretchEnd(pos);
      re2::StringPiece hit;
      if (!plan_.buffer->Match(re2::StringPiece(data_.data(), data_.size()), pos, stop, RE2::UNANCHORED, &hit, 1)) {
        pos = stop;
        continue;
      }
      auto at = static_cast<std::size_t>(hit.data() - data_.data());
      if (at >= n) return;  // an empty match after the last line end
      std::size_t start = lineStart(at, pos);
      std::size_t end = lineEnd(at);
      if (data_[at] == '\n' && at > start) end = at;  // a match starting at this line's end
      if (lineMatches(start, end)) record(start, end);
      pos = end + 1;
    }
  }

  // Only lines holding the required text can match; the text never holds a
  // line end, so each occurrence lies within one line.
  void searchLiteral() {
    const std::size_t n = data_.size();
    std::size_t pos = 0;  // start of the first line not yet looked at
    while (pos < n) {
      if (!goOn(pos)) return;
      const std::size_t stop = stretchEnd(pos);
      std::size_t at = plan_.literal->find(data_.substr(0, stop), pos);
      if (at == std::string_view::npos) {
        pos = stop;
        continue;
      }
      std::size_t start = lineStart(at, pos);
      std::size_t end = lineEnd(at + plan_.literal->size());
      if (plan_.literalIsPattern || lineMatches(start, end)) record(start, end);
      pos = end + 1;
    }
  }

  const GrepPlan& plan_;
  const SearchCancel& cancel_;
  std::string_view data_;
  const std::string* path_ = nullptr;
  FileResult* out_ = nullptr;
  std::int64_t firstKept_ = 0, endKept_ = 0;
  std::size_t countedPos_ = 0;
  std::int64_t countedLines_ = 0;
  std::size_t nextCheck_ = 0;
};

// The running total and the page of one grep, fed file by file in walk order.
class GrepCollector {
 public:
  GrepCollector(std::int64_t pageStart, std::int64_t pageEnd) : pageStart_(pageStart), pageEnd_(pageEnd) {}

  std::int64_t total() const { return total_; }
  // Records of the next file's matches that may land on the page.
  std::int64_t firstWanted() const { return std::max<std::int64_t>(0, pageStart_ - total_); }
  std::int64_t endWanted() const { return std::max<std::int64_t>(0, pageEnd_ - total_); }

  void add(FileResult&& r) {
    for (GrepMatch& m : r.matches) {
      std::int64_t g = total_ + m.index;
      if (g >= pageStart_ && g < pageEnd_) page_.push_back(std::move(m));
    }
    total_ += r.count;
  }
  const std::vector<GrepMatch>& page() const { return page_; }

 private:
  std::int64_t pageStart_, pageEnd_;
  std::int64_t total_ = 0;
  std::vector<GrepMatch> page_;
};

// Runs jobs on `threads` threads, the caller's included, and hands their
// results to `merge` (under a lock, on whichever thread finished) in the
// order the jobs were added. While `window` jobs are queued, running or
// waiting to be merged, add() runs queued jobs on the caller instead of
// adding more, which bounds both the open files and the results held and
// keeps the number of busy threads at `threads`.
template <class Job, class Result>
class OrderedPool {
 public:
  using Run = std::function<Result(Job&)>;

  // `makeRun` is called once on each thread that runs jobs and gives that
  // thread's way of running one (so each may keep its own buffers).
  OrderedPool(int threads, std::int64_t window, std::function<Run()> makeRun, std::function<void(Result&&)> merge)
      : window_(window), makeRun_(std::move(makeRun)), merge_(std::move(merge)) {
    for (int i = 1; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;
  ~OrderedPool() { finish(); }

  void add(Job job) {
    std::unique_lock lock(mu_);
    while (added_ - merged_ >= window_) {
      if (queue_.empty()) {
        roomLeft_.wait(lock);
      } else {
        runFront(lock);
      }
    }
    queue_.emplace_back(added_++, std::move(job));
    workReady_.notify_one();
  }

  // Helps with the queued jobs, then waits until every job is merged.
  void finish() {
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      while (!queue_.empty()) runFront(lock);
      closed_ = true;
    }
    workReady_.notify_all();
    threads_.clear();  // joins
  }

 private:
  // Runs the first queued job on the calling thread; `lock` is held on entry
  // and on return.
  void runFront(std::unique_lock<std::mutex>& lock) {
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (!callerRun_) callerRun_ = makeRun_();
    Result r = callerRun_(job.second);
    lock.lock();
    done(job.first, std::move(r));
  }

  void work() {
    Run run = makeRun_();
    while (true) {
      std::pair<std::int64_t, Job> job;
      {
        std::unique_lock lock(mu_);
        workReady_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      Result r = run(job.second);
      std::lock_guard lock(mu_);
      done(job.first, std::move(r));
    }
  }

  // Called under the lock: merges every result that is next in order.
  void done(std::int64_t seq, Result&& r) {
    done_.emplace(seq, std::move(r));
    bool moved = false;
    for (auto it = done_.begin(); it != done_.end() && it->first == merged_; it = done_.erase(it)) {
      merge_(std::move(it->second));
      ++merged_;
      moved = true;
    }
    if (moved) roomLeft_.notify_all();
  }

  const std::int64_t window_;
  std::function<Run()> makeRun_;
  std::function<void(Result&&)> merge_;
  Run callerRun_;
  std::mutex mu_;
  std::condition_variable workReady_, roomLeft_;
  std::deque<std::pair<std::int64_t, Job>> queue_;
  std::map<std::int64_t, Result> done_;
  std::int64_t added_ = 0, merged_ = 0;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

// Jobs that may be waiting per search thread.
constexpr std::int64_t kJobsPerWorker = 48;

// An opened file to search and the path it is reported under.
struct GrepJob {
  int fd = -1;
  std::string path;
};
// Files go to the workers a few at a time, which keeps the hand-over cheap
// next to searching a small file; at most kJobsPerWorker files per thread
// are open.
constexpr std::size_t kGrepBatch = 16;
using GrepBatch = std::vector<GrepJob>;

// find_path's matches from one stretch of a project's walk, which is in
// sorted order: how many there were and the first ones that may be shown.
struct FindSegment {
  std::int64_t count = 0;
  std::vector<std::string> first;
  bool cancelled = false;  // the walk of the stretch was cut short
};

// A directory whose subtree a worker walks, or a stretch already walked.
struct FindJob {
  int fd = -1;
  std::string realRoot, rel, abs, real;
  int depth = 0;
  FindSegment ready;
};

// Directories this deep below a project root are walked by the workers.
constexpr int kFindSplitDepth = 2;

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

// The compiled pattern of a grep and the plan that points into it.
struct GrepPatterns {
  std::unique_ptr<RE2> line;    // the pattern, for one line
  std::unique_ptr<RE2> buffer;  // its multi-line form, when one is used
  GrepPlan plan;
};

base::Result<GrepPatterns> compileGrep(const GrepParams& params) {
  if (params.regex.empty()) return base::fail(Errc::invalidInput, "regex is required");
  std::string pattern = params.caseSensitive ? params.regex : "(?i)" + params.regex;
  RE2::Options opts;
  opts.set_log_errors(false);
  GrepPatterns out;
  out.line = std::make_unique<RE2>(pattern, opts);
  if (!out.line->ok()) return base::fail(Errc::invalidInput, "invalid regex: " + out.line->error());
  GrepPlan& plan = out.plan;
  plan.line = out.line.get();
  plan.context = std::clamp<std::int64_t>(params.contextLines, 0, 5);
  RequiredLiteral literal = requiredLiteral(params.regex, params.caseSensitive);
  if (!literal.text.empty()) {
    plan.literal.emplace(literal.text, params.caseSensitive);
    plan.literalIsPattern = literal.wholePattern;
  } else if (!needsLineByLine(params.regex)) {
    // A match that may not cross a line end ends within its line; otherwise
    // a pattern such as "(?s)a.*b" would run on to the end of the text from
    // every candidate line.
    RE2::Options bufferOpts = opts;
    bufferOpts.set_never_nl(true);
    out.buffer = std::make_unique<RE2>("(?m)" + pattern, bufferOpts);
    if (out.buffer->ok()) plan.buffer = out.buffer.get();
  }
  return out;
}

// One search thread's work: reads and searches each file of a batch, up to
// the matches the page still wants; after a cancel only closes the files.
OrderedPool<GrepBatch, std::vector<FileResult>>::Run grepWorker(const GrepPlan& plan, const SearchCancel& cancel,
                                                                std::int64_t maxFileSize,
                                                                const std::atomic<std::int64_t>& wanted) {
  auto searcher = std::make_shared<FileSearcher>(plan, cancel);
  auto buffer = std::make_shared<FileBuffer>();
  return [&cancel, &wanted, maxFileSize, searcher, buffer](GrepBatch& jobs) {
    std::vector<FileResult> results(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (cancel.requested()) {
        ::close(jobs[i].fd);
        results[i].cancelled = true;
      } else if (auto data = readOpenFile(jobs[i].fd, maxFileSize, *buffer)) {
        results[i] = searcher->search(*data, jobs[i].path, 0, wanted.load(std::memory_order_relaxed));
      }
    }
    return results;
  };
}

// The grep reply: the page of matches with their context, and the paging.
std::string grepReply(const GrepCollector& collector, std::int64_t requestedOffset) {
  std::int64_t total = collector.total();
  const std::vector<GrepMatch>& shown = collector.page();
  Page page = pageOf(requestedOffset, total, static_cast<std::int64_t>(shown.size()));
  base::WireJsonWriter w;
  w.beginObject().key("matches");
  if (total == 0) {
    w.null();
  } else {
    w.beginArray();
    for (const GrepMatch& m : shown) {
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

}  // namespace

base::Result<std::string> FilesystemToolImpl::grep(const SearchCancel& cancel, std::string_view input) const {
  auto params = decodeGrep(input);
  if (!params) return std::unexpected(params.error());
  auto patterns = compileGrep(*params);
  if (!patterns) return std::unexpected(patterns.error());
  const GrepPlan& plan = patterns->plan;
  auto projects = selectProjects(params->project);
  if (!projects) return std::unexpected(projects.error());

  std::optional<base::Glob> include;
  if (!params->includePattern.empty()) include.emplace(params->includePattern);
  std::int64_t pageStart = std::max<std::int64_t>(params->offset, 0);
  GrepCollector collector(pageStart, pageStart + kGrepPageSize);
  // Matches past the page as it stands cannot be shown: the files before a
  // file being searched hold at least the matches merged so far.
  std::atomic<std::int64_t> wanted = collector.endWanted();
  std::atomic<bool> stopped = false;  // a file was cut short: it and the files after it are left out
  auto mergeFile = [&](FileResult&& r) {
    if (r.cancelled) stopped = true;
    if (stopped) return;
    collector.add(std::move(r));
    wanted.store(collector.endWanted(), std::memory_order_relaxed);
  };
  using Pool = OrderedPool<GrepBatch, std::vector<FileResult>>;
  std::optional<Pool> pool;
  GrepBatch batch;
  if (searchThreads > 1) {
    pool.emplace(
        searchThreads, static_cast<std::int64_t>(kJobsPerWorker / kGrepBatch) * searchThreads,
        [&] { return grepWorker(plan, cancel, maxFileSize, wanted); },
        [&](std::vector<FileResult>&& results) {
          for (FileResult& r : results) mergeFile(std::move(r));
        });
    batch.reserve(kGrepBatch);
  }
  FileSearcher searcher(plan, cancel);
  FileBuffer buf;
  std::string reported;
  for (const config::Project& project : *projects) {
    if (stopped || cancel.requested()) break;
    auto root = expandPath(project.path);
    if (!root) continue;
    Walker walker(*this, cancel, WalkOrder::byName);
    walker.walk(*root, [&](const FileEntry& e) {
      if (stopped || (include && !include->match(e.rel))) return;
      int fd = openEntry(e);
      if (fd < 0) return;
      reported.assign(project.name).append("/").append(e.rel);
      if (pool) {
        batch.push_back(GrepJob{fd, reported});
        if (batch.size() == kGrepBatch) pool->add(std::exchange(batch, {}));
        return;
      }
      if (auto data = readOpenFile(fd, maxFileSize, buf))
        mergeFile(searcher.search(*data, reported, collector.firstWanted(), collector.endWanted()));
    });
  }
  if (pool) {
    if (!batch.empty()) pool->add(std::move(batch));
    pool->finish();
  }

  return grepReply(collector, params->offset);
}

base::Result<std::string> FilesystemToolImpl::findPath(const SearchCancel& cancel, std::string_view input) const {
  auto params = decodeFindPath(input);
  if (!params) return std::unexpected(params.error());
  if (params->glob.empty()) return base::fail(Errc::invalidInput, "glob is required");
  auto projects = selectProjects(params->project);
  if (!projects) return std::unexpected(projects.error());
  base::Glob glob(params->glob);

  // The walk visits a project's files in sorted order, so only the first
  // `keep` of each project can be on the page; the rest are only counted.
  // With several threads, the subtrees a few levels down are walked by the
  // workers and their stretches merged back in walk order.
  const std::int64_t offset = std::max<std::int64_t>(params->offset, 0);
  const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(offset, INT32_MAX) + kFindPageSize);
  std::vector<std::string> first, merged, projectFirst;
  std::int64_t total = 0;
  std::atomic<bool> stopped = false;  // a stretch was cut short: it and the rest are left out
  for (const config::Project& project : *projects) {
    if (stopped || cancel.requested()) break;
    auto root = expandPath(project.path);
    if (!root) continue;
    projectFirst.clear();
    auto note = [&](FindSegment& seg, std::string_view rel) {
      if (!glob.match(rel)) return;
      ++seg.count;
      if (seg.first.size() < keep) seg.first.push_back(project.name + "/" + std::string(rel));
    };
    auto mergeSegment = [&](FindSegment&& seg) {
      if (seg.cancelled) stopped = true;
      if (stopped) return;
      total += seg.count;
      for (auto& name : seg.first) {
        if (projectFirst.size() >= keep) break;
        projectFirst.push_back(std::move(name));
      }
    };
    FindSegment here;
    Walker walker(*this, cancel, WalkOrder::byPath);
    std::optional<OrderedPool<FindJob, FindSegment>> pool;
    if (searchThreads > 1) {
      pool.emplace(
          searchThreads, kJobsPerWorker * searchThreads,
          [&]() -> OrderedPool<FindJob, FindSegment>::Run {
            return [&](FindJob& job) {
              if (job.fd < 0) return std::move(job.ready);
              FindSegment seg;
              if (cancel.requested()) {
                ::close(job.fd);
                seg.cancelled = true;
                return seg;
              }
              Walker sub(*this, cancel, WalkOrder::byPath);
              sub.walkSplit(job.realRoot, job.fd, job.rel, job.abs, job.real, job.depth,
                            [&](const FileEntry& e) { note(seg, e.rel); });
              seg.cancelled = cancel.requested();
              return seg;
            };
          },
          mergeSegment);
      walker.splitAt(kFindSplitDepth,
                     [&](int fd, const std::string& rel, const std::string& abs, const std::string& real, int depth) {
                       if (here.count > 0) pool->add(FindJob{-1, {}, {}, {}, {}, 0, std::exchange(here, {})});
                       pool->add(FindJob{fd, walker.realRoot(), rel, abs, real, depth, {}});
                     });
    }
    walker.walk(*root, [&](const FileEntry& e) { note(here, e.rel); });
    if (pool) {
      if (here.count > 0) pool->add(FindJob{-1, {}, {}, {}, {}, 0, std::exchange(here, {})});
      pool->finish();
    } else {
      mergeSegment(std::move(here));
    }
    merged.clear();
    std::merge(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end()),
               std::make_move_iterator(projectFirst.begin()), std::make_move_iterator(projectFirst.end()),
               std::back_inserter(merged));
    if (merged.size() > keep) merged.resize(keep);
    first.swap(merged);
  }

  std::int64_t shownFrom = std::min(offset, total);
  std::int64_t end = std::min<std::int64_t>(shownFrom + kFindPageSize, total);
  base::WireJsonWriter w;
  w.beginObject().key("matches");
  if (total == 0) {
    w.null();
  } else {
    w.beginArray();
    for (std::int64_t i = shownFrom; i < end; ++i) w.string(first[static_cast<std::size_t>(i)]);
    w.endArray();
  }
  w.key("total_matches").integer(total).key("offset").integer(shownFrom);
  w.key("limit").integer(kFindPageSize).key("has_more").boolean(end < total).endObject();
  return w.take();
}

}  // namespace tunnel::tools
