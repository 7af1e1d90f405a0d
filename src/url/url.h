// WHATWG URL parsing of absolute URLs and the URL record with its serialization.
//
//   MORVEX_TRY(url::Url u, url::parse_url("http://user:pw@example.com:8086/api?x=1"));
//   u.href();   // "http://user:pw@example.com:8086/api?x=1"
//
// A Url keeps its serialization (href) in one buffer with the offsets of its components, so a
// parse costs one allocation for a typical address, and the getters are views into that buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "url/percent_encoding.h"

namespace morvex::url {

// Why a text is no absolute URL. The names are printed by url_error_name().
enum class UrlError : uint8_t {
  EmptyHost,               // a special URL without host ("http://", "http://user@/"), a host that
                           // IDNA maps to nothing ("http://%C2%AD/"), or ":port" without host
  IdnaError,               // the domain fails UTS #46 processing
  InvalidPort,             // a port that is not decimal digits, or above 65535
  InvalidIpv4Address,      // a host that ends in a number but is no IPv4 address
  InvalidIpv6Address,      // a bracketed host that is no IPv6 address, or a missing "]"
  InvalidDomainCharacter,  // a forbidden code point in a domain or an opaque host
  RelativeUrlWithoutBase,  // the text has no scheme
  Overflow,                // the text or its serialization is larger than 4 GiB
};

std::string_view url_error_name(UrlError error);

enum class HostKind : uint8_t {
  None,    // no host: "mailto:x", "sc:/path"
  Empty,   // the empty host: "file:///x", "sc://"
  Domain,  // an ASCII domain after IDNA
  Ipv4,    // serialized as four decimal numbers
  Ipv6,    // serialized in brackets, compressed
  Opaque,  // the host of a non-special URL, percent-encoded
};

// The user name and password of a URL, percent-decoded (bytes, not necessarily UTF-8).
struct Credentials {
  std::string username;
  std::string password;  // empty when the URL has none
};

class Url {
 public:
  // The serialization, as the standard's URL serializer writes it.
  std::string_view href() const { return href_; }

  std::string_view scheme() const { return view(0, scheme_end_); }
  // One of "ftp", "file", "http", "https", "ws", "wss".
  bool is_special() const { return special_; }

  // As they stand in href(): percent-encoded. Empty when absent.
  std::string_view username() const;
  std::string_view password() const;
  bool has_credentials() const { return host_start_ != username_start(); }

  HostKind host_kind() const { return host_kind_; }
  // The serialized host (IPv6 in brackets), or nullopt when the URL has no host.
  std::optional<std::string_view> host() const;
  // The port, or nullopt when it is absent or the scheme's default.
  std::optional<uint16_t> port() const;

  // The serialized path: the opaque path, or "/" followed by each segment joined by "/".
  std::string_view path() const { return view(path_start_, path_end()); }
  bool has_opaque_path() const { return opaque_path_; }
  // The segments of a path that is not opaque.
  std::vector<std::string_view> path_segments() const;

  // Without the leading "?" or "#"; nullopt when absent (an empty one is "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // Removes the user name and password from the URL and returns them percent-decoded.
  Credentials take_credentials();

  // Appends the pairs to the query, application/x-www-form-urlencoded: "?" first when there is
  // no query, "&" first after a query that is not empty; a fragment stays at the end.
  void append_query_pairs(std::span<const QueryPair> pairs);

 private:
  friend class UrlParser;
  static constexpr uint32_t kNone = UINT32_MAX;

  std::string_view view(size_t begin, size_t end) const { return std::string_view(href_).substr(begin, end - begin); }
  uint32_t username_start() const { return host_kind_ == HostKind::None ? scheme_end_ + 1 : scheme_end_ + 3; }
  uint32_t path_end() const {
    return query_start_ != kNone ? query_start_ : fragment_start_ != kNone ? fragment_start_ : size();
  }
  uint32_t size() const { return static_cast<uint32_t>(href_.size()); }
  bool invariants_hold() const;

  // href_ = scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path
  //         ["?" query] ["#" fragment]
  std::string href_;
  uint32_t scheme_end_ = 0;    // the ":" after the scheme
  uint32_t username_end_ = 0;  // end of the user name (its ":" or "@" when followed by one)
  uint32_t host_start_ = 0;    // after "@" when there are credentials
  uint32_t host_end_ = 0;
  uint32_t path_start_ = 0;
  uint32_t query_start_ = kNone;     // the "?", kNone when there is no query
  uint32_t fragment_start_ = kNone;  // the "#", kNone when there is no fragment
  int32_t port_ = -1;                // -1: absent or the default
  HostKind host_kind_ = HostKind::None;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Parses `input` as an absolute URL by the URL Standard's basic URL parser, without a base URL.
// Validation errors that the standard does not turn into failures are not reported.
Expected<Url, UrlError> parse_url(std::string_view input);

}  // namespace morvex::url
