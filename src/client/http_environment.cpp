/*
 * Turns environment variables into proxy settings and into one OpenSSL trust store. Variables are
 * read through a lookup function that a caller can replace, and a shared helper passes over empty
 * values for proxies and certificate paths alike. The store is built on first use from OpenSSL's
 * defaults plus one file and one directory, then kept, so later changes to the environment can
 * affect new proxy settings but not the certificates.
 */
#include "client/http_environment.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace morvex::client {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may overwrite the text getenv points
  // to.
  return std::string(value);
}

namespace {

// The first non-empty value of `names`, or the empty text.
std::string first_set(const EnvLookup& lookup, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // With "HTTP_PROXY" set but empty and "http_proxy" filled, the loop passes the first and
    // returns the second.
    if (auto value = lookup(name); value && !value->empty()) return std::move(*value);
  }
  return {};
}

}  // namespace

HttpProxies HttpProxies::from_environment(const EnvLookup& lookup) {
  // Presence alone decides here: even an empty value disables all four settings, unlike the
  // variables below.
  if (lookup("REQUEST_METHOD")) return {};
  HttpProxies proxies;
  proxies.http = first_set(lookup, {"HTTP_PROXY", "http_proxy"});
  proxies.https = first_set(lookup, {"HTTPS_PROXY", "https_proxy"});
  proxies.all = first_set(lookup, {"ALL_PROXY", "all_proxy"});
  proxies.no_proxy = first_set(lookup, {"NO_PROXY", "no_proxy"});
  return proxies;
}

const std::string& HttpProxies::for_scheme(std::string_view scheme) const {
  // An empty setting falls through to `all`, as does any other scheme. The returned reference
  // points into this object and must not outlive it.
  if (scheme == "http" && !http.empty()) return http;
  if (scheme == "https" && !https.empty()) return https;
  return all;
}

namespace {

// Where Linux distributions keep the CA bundle and the hashed certificate directory.
constexpr const char* kCaFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Alpine
    "/usr/lib/ssl/cert.pem",
    "/usr/local/ssl/cert.pem",
};
constexpr const char* kCaDirs[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/usr/lib/ssl/certs",
    "/usr/local/ssl/certs",
};

template <class Test, size_t N>
std::string first_existing(const char* const (&paths)[N], Test test) {
  for (const char* path : paths) {
    std::error_code ec;
    // The error_code overloads report a path that cannot be examined as no match instead of
    // throwing, so the search goes on.
    if (test(std::filesystem::path(path), ec)) return path;
  }
  return {};
}

}  // namespace

CaLocations find_ca_locations(const EnvLookup& lookup) {
  CaLocations found;
  found.file = first_set(lookup, {"SSL_CERT_FILE"});
  // A path from the variable is taken unchecked and ends the search, even if nothing exists there.
  // File and directory are settled separately, so setting one variable leaves the search for the
  // other in place.
  if (found.file.empty()) {
    found.file = first_existing(kCaFiles, [](const std::filesystem::path& p, std::error_code& ec) {
      return std::filesystem::is_regular_file(p, ec);
    });
  }
  found.dir = first_set(lookup, {"SSL_CERT_DIR"});
  if (found.dir.empty()) {
    found.dir = first_existing(kCaDirs, [](const std::filesystem::path& p, std::error_code& ec) {
      return std::filesystem::is_directory(p, ec);
    });
  }
  return found;
}

namespace {

X509_STORE* build_trusted_certificates() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  CaLocations ca = find_ca_locations();
  // A missing or unreadable location adds nothing. Its errors are dropped from OpenSSL's
  // per-thread queue, which inside Node.js is also Node's own.
  ERR_set_mark();
  // The three sources add up, and their results are ignored so that one failing does not keep the
  // others out. Popping to the mark leaves errors queued earlier untouched.
  X509_STORE_set_default_paths(store);
  if (!ca.file.empty()) X509_STORE_load_file(store, ca.file.c_str());
  if (!ca.dir.empty()) X509_STORE_load_path(store, ca.dir.c_str());
  ERR_pop_to_mark();
  return store;
}

}  // namespace

x509_store_st* trusted_certificates() {
  // Initialization of the static is thread-safe and happens once; a null result is kept too, so
  // every later call returns null.
  static X509_STORE* const store = build_trusted_certificates();
  return store;
}

}  // namespace morvex::client
