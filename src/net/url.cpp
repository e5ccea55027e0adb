#include "net/url.h"

#include "net/curl_api.h"

#include <fmt/format.h>

namespace net {

base::Result<URLParts> parseURL(const std::string& url) {
  auto api = detail::loadCurl();
  if (!api) return std::unexpected(api.error());
  const detail::CurlApi& c = **api;
  CURLU* u = c.url();
  if (u == nullptr) return base::fail(base::Errc::internal, "out of memory");
  CURLUcode rc = c.url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    c.url_cleanup(u);
    return base::fail(base::Errc::invalidInput, c.url_strerror(rc));
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (c.url_get(u, which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    c.free(text);
    return out;
  };
  URLParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT)};
  c.url_cleanup(u);
  return parts;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '_' || ch == '.' || ch == '~';
    if (keep) {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace net
