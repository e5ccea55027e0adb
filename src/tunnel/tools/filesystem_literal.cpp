#include "tunnel/tools/filesystem_literal.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tunnel::tools {

namespace {

unsigned char lowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
unsigned char upperAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Skips a character class starting at p[i] == '['; returns the index after
// its closing bracket, or npos when it does not close.
std::size_t skipClass(std::string_view p, std::size_t i) {
  ++i;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading "]" is a member
  while (i < p.size()) {
    if (p[i] == '\\') {
      i += 2;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      auto end = p.find(":]", i + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end + 2;
    } else if (p[i] == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// Skips a group starting at p[i] == '('; returns the index after its closing
// parenthesis, or npos.
std::size_t skipGroup(std::string_view p, std::size_t i) {
  int depth = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      i = skipClass(p, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

RequiredLiteral requiredLiteral(std::string_view p, bool caseSensitive) {
  // Flags inside the pattern may change how the rest is read; such patterns
  // get no shortcut.
  if (p.find("(?") != std::string_view::npos) return {};
  std::vector<std::string> runs;
  std::string cur;
  bool pure = true;        // nothing but plain characters so far
  bool lastPlain = false;  // the previous atom was the last byte of `cur`
  auto flush = [&] {
    if (!cur.empty()) runs.push_back(std::move(cur));
    cur.clear();
  };
  auto breakRun = [&] {
    pure = false;
    lastPlain = false;
    flush();
  };
  std::size_t i = 0;
  while (i < p.size()) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '|' || c == ')') return {};  // alternatives: no single text is required
    if (c == '(') {
      i = skipGroup(p, i);
      if (i == std::string_view::npos) return {};
      breakRun();
      continue;
    }
    if (c == '[') {
      i = skipClass(p, i);
      if (i == std::string_view::npos) return {};
      breakRun();
      continue;
    }
    if (c == '*' || c == '?' || c == '{') {
      // The atom before may be absent: it is not required.
      if (lastPlain && !cur.empty()) cur.pop_back();
      breakRun();
      if (c == '{') {
        auto end = p.find('}', i);
        if (end == std::string_view::npos) return {};
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '+' || c == '.' || c == '^' || c == '$') {
      breakRun();
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      auto d = static_cast<unsigned char>(p[i + 1]);
      if (d >= 0x80) return {};
      if (isAsciiLetter(d) || isAsciiDigit(d)) {
        if (std::strchr("dDsSwWbBAz", d)) {
          i += 2;
        } else if (d == 'p' || d == 'P') {
          i += 2;
          if (i < p.size() && p[i] == '{') {
            auto end = p.find('}', i);
            if (end == std::string_view::npos) return {};
            i = end + 1;
          } else {
            ++i;
          }
        } else {
          return {};  // hex, octal, control and quoting escapes
        }
        breakRun();
        continue;
      }
      c = d;  // an escaped punctuation character stands for itself
      ++i;
    }
    // A plain byte. Non-ASCII characters, control bytes and the letters whose
    // case folding reaches beyond ASCII are not searched for.
    ++i;
    if (c >= 0x80 || c < 0x20 || c == 0x7f || (!caseSensitive && (lowerAscii(c) == 'k' || lowerAscii(c) == 's'))) {
      breakRun();
      continue;
    }
    cur += static_cast<char>(caseSensitive ? c : lowerAscii(c));
    lastPlain = true;
  }
  flush();
  RequiredLiteral r;
  for (auto& run : runs)
    if (run.size() > r.text.size()) r.text = run;
  r.wholePattern = pure && runs.size() == 1;
  return r;
}

namespace {

// Bytes from the most to the least common in source text; others are rarer.
constexpr std::string_view kCommonBytes = " \n\tetarisonlcdpu_()*;,=.mfhg-b>x0v1/y{}k\"w[]2:&#<3+'!48|6579q%jz";

int rarity(unsigned char c, bool caseSensitive) {
  unsigned char l = lowerAscii(c);
  auto at = kCommonBytes.find(static_cast<char>(l));
  int rank = at == std::string_view::npos ? 100 : static_cast<int>(at);
  // An upper-case letter that must match as written is rarer than its lower case.
  if (caseSensitive && l != c) rank += 50;
  return rank;
}

}  // namespace

LiteralFinder::LiteralFinder(std::string text, bool caseSensitive)
    : text_(std::move(text)), caseSensitive_(caseSensitive) {
  for (int c = 0; c < 256; ++c)
    fold_[static_cast<std::size_t>(c)] =
        caseSensitive ? static_cast<unsigned char>(c) : lowerAscii(static_cast<unsigned char>(c));
  // The rarest byte first, then the rarest at another position.
  auto rank = [&](std::size_t i) { return rarity(static_cast<unsigned char>(text_[i]), caseSensitive); };
  for (std::size_t i = 1; i < text_.size(); ++i)
    if (rank(i) > rank(probe1_)) probe1_ = i;
  probe2_ = probe1_;
  for (std::size_t i = 0; i < text_.size(); ++i)
    if (i != probe1_ && (probe2_ == probe1_ || rank(i) > rank(probe2_))) probe2_ = i;
  auto forms = [&](std::size_t i, unsigned char& lo, unsigned char& up) {
    auto c = static_cast<unsigned char>(text_[i]);
    lo = c;
    up = caseSensitive ? c : upperAscii(c);
  };
  forms(probe1_, lo1_, up1_);
  forms(probe2_, lo2_, up2_);
}

bool LiteralFinder::equalAt(const char* p) const {
  if (caseSensitive_) return std::memcmp(p, text_.data(), text_.size()) == 0;
  for (std::size_t i = 0; i < text_.size(); ++i)
    if (fold_[static_cast<unsigned char>(p[i])] != static_cast<unsigned char>(text_[i])) return false;
  return true;
}

#if defined(__x86_64__)
namespace {

struct Probes {
  const char* base;
  std::size_t p1, p2;
  unsigned char lo1, up1, lo2, up2;
};

// Bit k set when both probe bytes fit the candidate starting at q + k.
inline unsigned candidates16(const Probes& pr, std::size_t q) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pr.base + q + pr.p1));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pr.base + q + pr.p2));
  __m128i ma = _mm_or_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(static_cast<char>(pr.lo1))),
                            _mm_cmpeq_epi8(a, _mm_set1_epi8(static_cast<char>(pr.up1))));
  __m128i mb = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(pr.lo2))),
                            _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(pr.up2))));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(ma, mb)));
}

__attribute__((target("avx2"))) inline unsigned candidates32(const Probes& pr, std::size_t q) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pr.base + q + pr.p1));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pr.base + q + pr.p2));
  __m256i ma = _mm256_or_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(static_cast<char>(pr.lo1))),
                               _mm256_cmpeq_epi8(a, _mm256_set1_epi8(static_cast<char>(pr.up1))));
  __m256i mb = _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(static_cast<char>(pr.lo2))),
                               _mm256_cmpeq_epi8(b, _mm256_set1_epi8(static_cast<char>(pr.up2))));
  return static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(ma, mb)));
}

// Scans candidates `width` at a time from q while a whole block of candidates
// fits; returns the first confirmed position, or the next unscanned q with
// `found` false.
template <unsigned (*Candidates)(const Probes&, std::size_t), std::size_t width, class Confirm>
std::size_t scanBlocks(const Probes& pr, std::size_t q, std::size_t n, std::size_t len, Confirm&& confirm,
                       bool& found) {
  while (q + width + len <= n + 1) {
    unsigned m = Candidates(pr, q);
    while (m) {
      std::size_t at = q + static_cast<std::size_t>(__builtin_ctz(m));
      if (confirm(at)) {
        found = true;
        return at;
      }
      m &= m - 1;
    }
    q += width;
  }
  found = false;
  return q;
}

__attribute__((target("avx2"))) std::size_t scanAvx2(const Probes& pr, std::size_t q, std::size_t n, std::size_t len,
                                                     const LiteralFinder& f,
                                                     bool (*confirm)(const LiteralFinder&, const char*), bool& found) {
  return scanBlocks<candidates32, 32>(
      pr, q, n, len, [&](std::size_t at) { return confirm(f, pr.base + at); }, found);
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

}  // namespace
#endif

std::size_t LiteralFinder::find(std::string_view data, std::size_t from) const {
  const std::size_t n = data.size(), len = text_.size();
  if (len == 0 || from > n || n - from < len) return std::string_view::npos;
  std::size_t q = from;
#if defined(__x86_64__)
  Probes pr{data.data(), probe1_, probe2_, lo1_, up1_, lo2_, up2_};
  bool found = false;
  if (kHaveAvx2) {
    q = scanAvx2(
        pr, q, n, len, *this, [](const LiteralFinder& f, const char* p) { return f.equalAt(p); }, found);
    if (found) return q;
  }
  q = scanBlocks<candidates16, 16>(
      pr, q, n, len, [&](std::size_t at) { return equalAt(data.data() + at); }, found);
  if (found) return q;
#endif
  for (; q + len <= n; ++q) {
    auto a = static_cast<unsigned char>(data[q + probe1_]);
    auto b = static_cast<unsigned char>(data[q + probe2_]);
    if ((a == lo1_ || a == up1_) && (b == lo2_ || b == up2_) && equalAt(data.data() + q)) return q;
  }
  return std::string_view::npos;
}

}  // namespace tunnel::tools
