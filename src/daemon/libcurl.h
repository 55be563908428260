// libcurl, opened when the first extraction starts instead of linked: its
// three dozen dependent libraries (TLS, Kerberos, LDAP, HTTP/2 ...) would
// otherwise be mapped and relocated by every process of this executable, the
// hook on each prompt included, though only the daemon's extraction client
// speaks HTTP. The header still supplies the types and constants. Called by
// the extraction client, from any acceptor thread.
#pragma once

#include <curl/curl.h>

#include "common/error.h"

namespace vantrel::libcurl {

/// The library whose ABI <curl/curl.h> describes.
inline constexpr const char* kSoname = "libcurl.so.4";

/// The entry points the extraction client calls, looked up by name.
struct Api {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* handle) = nullptr;
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
  void (*easy_cleanup)(CURL* handle) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
};

/// Opens `name` (a soname searched as the loader does, or a path) with every
/// symbol bound at once, and looks up each entry point. FileNotFound when no
/// loadable library is found under that name, OperationNotSupported when it
/// lacks an entry point (it is not libcurl); the library is closed again
/// then. On success it stays loaded for the life of the process.
Result<Api> open(const char* name);

/// libcurl.so.4 opened and globally initialised once per process; every
/// later call gives the same table, or the same error: a daemon that found
/// no usable libcurl sweeps nothing until it is restarted.
Result<const Api*> get();

}  // namespace vantrel::libcurl
