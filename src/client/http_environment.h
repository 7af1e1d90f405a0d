// What the HTTP client takes from the process environment: the proxies (read when a client is
// built) and the trusted certificates (found once per process).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct x509_store_st;

namespace morvex::client {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct HttpProxies {
  std::string http;      // "HTTP_PROXY", else "http_proxy"
  std::string https;     // "HTTPS_PROXY", else "https_proxy"
  std::string all;       // "ALL_PROXY", else "all_proxy": for a scheme whose own variable is not set
  std::string no_proxy;  // "NO_PROXY", else "no_proxy": hosts reached directly (curl's list syntax)

  // An empty variable counts as not set. None is read when "REQUEST_METHOD" is set (a CGI
  // program, whose "HTTP_PROXY" may come from a request header).
  static HttpProxies from_environment(const EnvLookup& lookup = process_env);

  // The proxy for a URL of `scheme` (lower case), or the empty text for a direct connection.
  const std::string& for_scheme(std::string_view scheme) const;
};

struct CaLocations {
  std::string file;  // empty when none was found
  std::string dir;
};

// "SSL_CERT_FILE" and "SSL_CERT_DIR" when set, else the first CA bundle and the first certificate
// directory that exist among the usual Linux locations.
CaLocations find_ca_locations(const EnvLookup& lookup = process_env);

// The certificates that every TLS connection trusts: OpenSSL's default verify paths plus the CA
// file and directory of `find_ca_locations`, loaded once per process and shared (never freed).
// Null when OpenSSL cannot allocate the store.
x509_store_st* trusted_certificates();

}  // namespace morvex::client
