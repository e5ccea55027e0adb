#pragma once
// The browser's part of a sign-in, played over real HTTP against the
// substitute server.
#include "devserver/server.h"
#include "net/http.h"

#include <string>

namespace support {

// What the substitute server's sign-in page sends the browser back with.
struct SignInRedirect {
  std::string location;  // the whole callback URL
  std::string code;      // its "code" parameter (empty when denied)
  std::string endpoint;  // its "endpoint" parameter, decoded
};

// Opens the sign-in page for `challenge` without following its redirect.
SignInRedirect signInRedirect(const devserver::Server& server, const std::string& challenge, int callbackPort = 9,
                              const std::string& state = "s");

// GETs `url` as a browser would, following redirects; the final response.
base::Result<net::Response> browse(const std::string& url);

}  // namespace support
