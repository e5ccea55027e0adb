#include "net/environment.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace net {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the first `bits` bits of two addresses of `len` bytes agree; 0 bits
// means all of them.
bool prefixMatches(const unsigned char* a, const unsigned char* b, std::size_t len, unsigned bits) {
  if (bits == 0 || bits > len * 8) bits = static_cast<unsigned>(len * 8);
  const std::size_t whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// An address pattern "192.168.0.0/16" or "fd00::/8" (or one address) against
// the host's address of family `family`.
bool addressMatches(int family, const unsigned char* host, std::string_view pattern) {
  unsigned bits = 0;
  if (auto slash = pattern.find('/'); slash != std::string_view::npos) {
    auto digits = pattern.substr(slash + 1);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), bits).ec != std::errc{}) bits = 0;
    pattern = pattern.substr(0, slash);
  }
  std::string text(pattern);
  std::array<unsigned char, 16> addr{};
  if (inet_pton(family, text.c_str(), addr.data()) != 1) return false;
  return prefixMatches(host, addr.data(), family == AF_INET ? 4 : 16, bits);
}

// "user:secret@proxy.example:3128/" -> "proxy.example:3128"; the default port
// added when none is given.
std::string hostPortOf(std::string_view url) {
  unsigned defaultPort = 1080;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    if (equalsIgnoreCase(url.substr(0, sep), "https")) defaultPort = 443;
    url.remove_prefix(sep + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  const auto close = url.rfind(']');
  const auto colon = url.rfind(':');
  const bool hasPort = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  std::string out(url);
  if (!hasPort) out += ":" + std::to_string(defaultPort);
  return out;
}

}  // namespace

NetworkEnvironment NetworkEnvironment::fromProcess() {
  return from([](const char* name) { return std::getenv(name); });
}

bool noProxyMatches(std::string_view host, std::string_view noProxy) {
  if (noProxy.empty()) return false;
  if (noProxy == "*") return true;

  int family = 0;
  std::array<unsigned char, 16> address{};
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (inet_pton(AF_INET6, name.c_str(), address.data()) == 1) family = AF_INET6;
  } else if (inet_pton(AF_INET, name.c_str(), address.data()) == 1) {
    family = AF_INET;
  } else if (!name.empty() && name.back() == '.') {
    name.pop_back();  // "example.com." is example.com
  }

  std::size_t i = 0;
  while (i < noProxy.size()) {
    while (i < noProxy.size() && (isBlank(noProxy[i]) || noProxy[i] == ',')) ++i;
    const std::size_t start = i;
    while (i < noProxy.size() && !isBlank(noProxy[i]) && noProxy[i] != ',') ++i;
    std::string_view token = noProxy.substr(start, i - start);
    if (token.empty()) continue;
    if (family != 0) {
      if (addressMatches(family, address.data(), token)) return true;
      continue;
    }
    if (token.back() == '.') token.remove_suffix(1);
    if (!token.empty() && token.front() == '.') token.remove_prefix(1);
    if (token.empty()) continue;
    std::string_view n(name);
    if (token.size() == n.size() && equalsIgnoreCase(token, n)) return true;
    if (token.size() < n.size() && n[n.size() - token.size() - 1] == '.' &&
        equalsIgnoreCase(token, n.substr(n.size() - token.size()))) {
      return true;
    }
  }
  return false;
}

std::optional<Proxy> proxyFor(std::string_view scheme, std::string_view host, const NetworkEnvironment& env) {
  if (env.noProxy && noProxyMatches(host, env.noProxy->value)) return std::nullopt;
  const std::optional<EnvSetting>* chosen = nullptr;
  if (equalsIgnoreCase(scheme, "http") && env.httpProxy) {
    chosen = &env.httpProxy;
  } else if (equalsIgnoreCase(scheme, "https") && env.httpsProxy) {
    chosen = &env.httpsProxy;
  } else if (env.allProxy) {
    chosen = &env.allProxy;
  }
  if (chosen == nullptr) return std::nullopt;
  const EnvSetting& s = **chosen;
  return Proxy{s.value, hostPortOf(s.value), s.variable};
}

}  // namespace net
