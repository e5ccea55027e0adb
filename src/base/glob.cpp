#include "base/glob.h"

#include "base/quote.h"

#include <optional>

namespace base {

// One brace-free alternative, split into path elements. An element of "**"
// alone is the directory wildcard.
struct Glob::Alternative {
  struct Element {
    std::string pattern;
    bool anyDepth = false;  // "**"
    bool literal = false;   // no meta characters: compare bytes
  };
  std::vector<Element> elements;
  // "**/<element>": only the last path element needs to be looked at.
  bool lastElementOnly = false;
};

namespace {

// Length of the class starting at `i` ('['), or nullopt when it is not closed.
std::optional<std::size_t> classLength(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ] is literal
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\' && j + 1 < p.size()) ++j;
    ++j;
  }
  if (j >= p.size()) return std::nullopt;
  return j - i + 1;
}

// Expands the first (outermost) brace group of `p`, recursively. False on an
// unbalanced brace or class.
bool expandBraces(const std::string& p, std::vector<std::string>& out, int depth = 0) {
  if (depth > 32 || out.size() > 4096) return false;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      auto len = classLength(p, i);
      if (!len) return false;
      i += *len - 1;
    } else if (p[i] == '{') {
      open = i;
      break;
    } else if (p[i] == '}') {
      return false;
    }
  }
  if (open == std::string::npos) {
    out.push_back(p);
    return true;
  }
  // Find the matching close and the top-level commas between.
  std::vector<std::size_t> commas;
  int level = 0;
  std::size_t close = std::string::npos;
  for (std::size_t i = open + 1; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      auto len = classLength(p, i);
      if (!len) return false;
      i += *len - 1;
    } else if (c == '{') {
      ++level;
    } else if (c == '}') {
      if (level == 0) {
        close = i;
        break;
      }
      --level;
    } else if (c == ',' && level == 0) {
      commas.push_back(i);
    }
  }
  if (close == std::string::npos) return false;
  std::string prefix = p.substr(0, open);
  std::string suffix = p.substr(close + 1);
  std::size_t start = open + 1;
  commas.push_back(close);
  for (std::size_t comma : commas) {
    if (!expandBraces(prefix + p.substr(start, comma - start) + suffix, out, depth + 1)) return false;
    start = comma + 1;
  }
  return true;
}

// One character of the path (a UTF-8 sequence, or one byte when invalid).
std::size_t charLength(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  auto d = decodeUtf8(s.substr(i));
  return d.length == 0 ? 1 : d.length;
}

char32_t charAt(std::string_view s, std::size_t i, std::size_t len) {
  if (len == 1) return static_cast<unsigned char>(s[i]);
  return decodeUtf8(s.substr(i)).cp;
}

// Reads one class member character at p[j], handling escapes.
char32_t classChar(std::string_view p, std::size_t& j) {
  if (p[j] == '\\' && j + 1 < p.size()) ++j;
  std::size_t len = charLength(p, j);
  char32_t c = charAt(p, j, len);
  j += len;
  return c;
}

// Matches the class at p[pi] ('[') against the character c; advances pi past it.
bool matchClass(std::string_view p, std::size_t& pi, char32_t c) {
  std::size_t end = pi + *classLength(p, pi);  // validated at compile time
  std::size_t j = pi + 1;
  bool negate = false;
  if (p[j] == '!' || p[j] == '^') {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  while (j < end - 1 && (first || p[j] != ']')) {
    first = false;
    char32_t lo = classChar(p, j);
    char32_t hi = lo;
    if (j + 1 < end - 1 && p[j] == '-' && p[j + 1] != ']') {
      ++j;
      hi = classChar(p, j);
    }
    if (lo <= c && c <= hi) found = true;
  }
  pi = end;
  return found != negate;
}

// Matches one path element against one element pattern (no "/" in either).
bool matchElement(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::size_t starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        if (pi == p.size()) return true;
        starP = pi;
        starS = si;
        continue;
      }
      std::size_t len = charLength(s, si);
      if (pc == '?') {
        ++pi;
        si += len;
        continue;
      }
      if (pc == '[') {
        std::size_t save = pi;
        if (matchClass(p, pi, charAt(s, si, len))) {
          si += len;
          continue;
        }
        pi = save;
      } else {
        if (pc == '\\' && pi + 1 < p.size()) ++pi;
        if (p[pi] == s[si]) {
          ++pi;
          ++si;
          continue;
        }
      }
    }
    if (starP == std::string_view::npos) return false;
    // Let the last star swallow one more character and retry.
    starS += charLength(s, starS);
    si = starS;
    pi = starP;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

using Elements = std::vector<Glob::Alternative::Element>;

// Matches the path elements from `pi` on against the pattern elements from
// `ei` on. `failed` remembers the (pattern element, path element) pairs after
// a "**" that are already known not to match, so that each is tried once and
// several "**" cost polynomial rather than exponential time.
bool matchFrom(const Elements& els, std::size_t ei, const std::vector<std::string_view>& parts, std::size_t pi,
               std::vector<bool>& failed) {
  while (ei < els.size()) {
    const auto& el = els[ei];
    if (el.anyDepth) {
      while (ei + 1 < els.size() && els[ei + 1].anyDepth) ++ei;
      if (ei + 1 == els.size()) return true;  // "**" at the end takes the rest
      if (failed.empty()) failed.assign(els.size() * (parts.size() + 1), false);
      for (std::size_t k = pi; k <= parts.size(); ++k) {
        const std::size_t state = (ei + 1) * (parts.size() + 1) + k;
        if (failed[state]) continue;
        if (matchFrom(els, ei + 1, parts, k, failed)) return true;
        failed[state] = true;
      }
      return false;
    }
    if (pi >= parts.size()) return false;
    bool ok = el.literal ? el.pattern == parts[pi] : matchElement(el.pattern, parts[pi]);
    if (!ok) return false;
    ++ei;
    ++pi;
  }
  return pi == parts.size();
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

bool hasGlobMeta(std::string_view text) { return text.find_first_of("*?[{") != std::string_view::npos; }

Glob::Glob(std::string_view pattern) : pattern_(pattern) {
  std::vector<std::string> expanded;
  if (!expandBraces(pattern_, expanded)) return;
  for (const std::string& alt : expanded) {
    auto a = std::make_shared<Alternative>();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= alt.size(); ++i) {
      if (i < alt.size() && alt[i] == '\\') {
        ++i;
        continue;
      }
      if (i < alt.size() && alt[i] == '[') {
        auto len = classLength(alt, i);
        if (!len) return;
        i += *len - 1;
        continue;
      }
      if (i == alt.size() || alt[i] == '/') {
        Alternative::Element el;
        el.pattern = alt.substr(start, i - start);
        el.anyDepth = el.pattern == "**";
        el.literal = !el.anyDepth && !hasMeta(el.pattern);
        a->elements.push_back(std::move(el));
        start = i + 1;
      }
    }
    a->lastElementOnly = a->elements.size() == 2 && a->elements[0].anyDepth && !a->elements[1].anyDepth;
    alternatives_.push_back(std::move(a));
  }
  valid_ = true;
}

bool Glob::match(std::string_view path) const {
  if (!valid_) return false;
  std::vector<std::string_view> parts;
  for (const auto& alt : alternatives_) {
    if (alt->lastElementOnly) {
      auto slash = path.rfind('/');
      std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
      const auto& el = alt->elements[1];
      if (el.literal ? el.pattern == last : matchElement(el.pattern, last)) return true;
      continue;
    }
    if (parts.empty()) {
      std::size_t start = 0;
      for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
          parts.push_back(path.substr(start, i - start));
          start = i + 1;
        }
      }
    }
    std::vector<bool> failed;
    if (matchFrom(alt->elements, 0, parts, 0, failed)) return true;
  }
  return false;
}

bool globMatch(std::string_view pattern, std::string_view path) { return Glob(pattern).match(path); }

}  // namespace base
