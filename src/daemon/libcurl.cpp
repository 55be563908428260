#include "daemon/libcurl.h"

#include <dlfcn.h>

namespace vantrel::libcurl {

namespace {

/// Looks up one entry point; false when the library has no such symbol.
template <class Fn>
bool bind(void* lib, const char* symbol, Fn& out) {
  void* p = ::dlsym(lib, symbol);
  if (!p) return false;
  out = reinterpret_cast<Fn>(p);
  return true;
}

}  // namespace

Result<Api> open(const char* name) {
  // RTLD_NOW: a library that cannot resolve its own dependencies fails here,
  // not in the middle of a transfer.
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Error::FileNotFound;
  Api api;
  const bool complete = bind(lib, "curl_global_init", api.global_init) &&
                        bind(lib, "curl_easy_init", api.easy_init) &&
                        bind(lib, "curl_easy_setopt", api.easy_setopt) &&
                        bind(lib, "curl_easy_perform", api.easy_perform) &&
                        bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
                        bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
                        bind(lib, "curl_slist_append", api.slist_append) &&
                        bind(lib, "curl_slist_free_all", api.slist_free_all);
  if (!complete) {
    ::dlclose(lib);
    return Error::OperationNotSupported;
  }
  return api;
}

Result<const Api*> get() {
  // libcurl's global set-up is not safe to race with the first handles of
  // several acceptor threads, so opening and set-up run once, under the
  // guard of a function-local static.
  static const Result<Api> loaded = []() -> Result<Api> {
    Result<Api> api = open(kSoname);
    if (!api) return api;
    const CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT);
    if (rc == CURLE_OUT_OF_MEMORY) return Error::OutOfMemory;
    if (rc != CURLE_OK) return Error::Unexpected;
    return api;
  }();
  if (!loaded) return loaded.error();
  return &loaded.value();
}

}  // namespace vantrel::libcurl
