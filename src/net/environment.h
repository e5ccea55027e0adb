#pragma once
// What the environment says about the network: proxies and certificate
// authorities, read the way curl and OpenSSL read them, so that a machine set
// up for those programs works here too.
//
// Proxies (curl's rules):
//   http URLs   http_proxy; the upper-case HTTP_PROXY is ignored, as curl
//               does, because CGI servers put a request's "Proxy:" header there
//   https URLs  https_proxy, else HTTPS_PROXY
//   either      all_proxy, else ALL_PROXY, when the variable above is unset
//   no_proxy (else NO_PROXY): "*" alone turns proxies off; otherwise a list
//   of names separated by commas or blanks, each matching the host itself and
//   every name below it (a leading dot changes nothing: ".example.com" and
//   "example.com" both match example.com and www.example.com), and IP
//   addresses matching exactly or by prefix ("10.0.0.0/8", "fd00::/8").
//   A proxy written without a scheme is an HTTP proxy; without a port, 1080.
//
// Certificate authorities (OpenSSL's rules): SSL_CERT_FILE replaces the
// default bundle and SSL_CERT_DIR the default directory of hashed
// certificates, for every HTTPS exchange and for HTTPS proxies.
//
// Empty variables count as unset.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// One variable: its name (for messages) and its value.
struct EnvSetting {
  std::string variable;
  std::string value;
};

struct NetworkEnvironment {
  std::optional<EnvSetting> httpProxy;   // http_proxy
  std::optional<EnvSetting> httpsProxy;  // https_proxy or HTTPS_PROXY
  std::optional<EnvSetting> allProxy;    // all_proxy or ALL_PROXY
  std::optional<EnvSetting> noProxy;     // no_proxy or NO_PROXY
  std::optional<EnvSetting> certFile;    // SSL_CERT_FILE
  std::optional<EnvSetting> certDir;     // SSL_CERT_DIR

  // Reads the variables of this process.
  static NetworkEnvironment fromProcess();
  // Reads them through `get` (name -> value or null), for tests.
  template <class Get>
  static NetworkEnvironment from(Get get);
};

// The proxy an exchange goes through.
struct Proxy {
  std::string url;       // as given, handed to libcurl
  std::string hostPort;  // "10.0.0.1:3128", without credentials, for messages
  std::string variable;  // the variable that named it
};

// The proxy for a URL of `scheme` ("http" or "https") and `host` (as the URL
// parser gives it: an IPv6 literal in brackets); none for a direct
// connection.
std::optional<Proxy> proxyFor(std::string_view scheme, std::string_view host, const NetworkEnvironment& env);

// Whether `noProxy` (the value of no_proxy) exempts `host` from proxies.
bool noProxyMatches(std::string_view host, std::string_view noProxy);

template <class Get>
NetworkEnvironment NetworkEnvironment::from(Get get) {
  auto first = [&](std::initializer_list<const char*> names) -> std::optional<EnvSetting> {
    for (const char* name : names) {
      const char* v = get(name);
      if (v != nullptr && *v != '\0') return EnvSetting{name, v};
    }
    return std::nullopt;
  };
  NetworkEnvironment env;
  env.httpProxy = first({"http_proxy"});
  env.httpsProxy = first({"https_proxy", "HTTPS_PROXY"});
  env.allProxy = first({"all_proxy", "ALL_PROXY"});
  env.noProxy = first({"no_proxy", "NO_PROXY"});
  env.certFile = first({"SSL_CERT_FILE"});
  env.certDir = first({"SSL_CERT_DIR"});
  return env;
}

}  // namespace net
