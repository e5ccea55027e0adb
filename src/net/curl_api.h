#pragma once
// libcurl, loaded when the first HTTP exchange starts rather than when the
// program starts. libcurl pulls in some thirty libraries (TLS, Kerberos, LDAP,
// ...) whose start-up code would otherwise cost every invocation several
// milliseconds, including `--version` and `config list`, which never touch
// the network. The table holds exactly the functions this folder calls.
#include "base/error.h"

#include <curl/curl.h>

namespace net::detail {

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// Loads libcurl and runs its global initialisation once per process; later
// calls return the same table. Thread-safe. Error (Errc::unavailable) when
// the library or one of its functions cannot be found.
base::Result<const CurlApi*> loadCurl();

// The loaded table; only valid after loadCurl() succeeded.
const CurlApi& curl();

}  // namespace net::detail
