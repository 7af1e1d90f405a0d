/*
 * The getters cut views out of href_ by the stored offsets, while take_credentials and
 * append_query_pairs edit href_ and move the offsets behind the edit to match. Both editors finish
 * by asserting invariants_hold(). A view obtained before such an edit must not be used after it,
 * because the buffer may have moved or its bytes shifted.
 */
#include "url/url.h"

#include <cassert>

namespace morvex::url {

std::string_view url_error_name(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost:
      return "EmptyHost";
    case UrlError::IdnaError:
      return "IdnaError";
    case UrlError::InvalidPort:
      return "InvalidPort";
    case UrlError::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case UrlError::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case UrlError::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case UrlError::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
    case UrlError::Overflow:
      return "Overflow";
  }
  return "Unknown";
}

std::string_view Url::username() const { return view(username_start(), username_end_); }

std::string_view Url::password() const {
  if (username_end_ < host_start_ && href_[username_end_] == ':') return view(username_end_ + 1, host_start_ - 1);
  return {};
}

std::optional<std::string_view> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return view(host_start_, host_end_);
}

std::optional<uint16_t> Url::port() const {
  if (port_ < 0) return std::nullopt;
  return static_cast<uint16_t>(port_);
}

std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> segments;
  std::string_view rest = path();
  // An empty path must leave here, since remove_prefix(1) below needs a leading "/" to drop. "/"
  // alone yields one empty segment, and "/a/" yields "a" and "".
  if (opaque_path_ || rest.empty()) return segments;
  for (rest.remove_prefix(1);;) {
    size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  return view(query_start_ + 1, fragment_start_ != kNone ? fragment_start_ : size());
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return view(fragment_start_ + 1, size());
}

Credentials Url::take_credentials() {
  // The decoded copies must be made before the erase, as username() and password() are views into
  // href_.
  Credentials credentials{percent_decode(username()), percent_decode(password())};
  if (has_credentials()) {
    // "user:password@" lies between the "//" and the host.
    const uint32_t start = username_start();
    const uint32_t removed = host_start_ - start;
    href_.erase(start, removed);
    username_end_ = host_start_ = start;
    host_end_ -= removed;
    path_start_ -= removed;
    // kNone is a marker, not an offset; subtracting from it would make an absent query look
    // present.
    if (query_start_ != kNone) query_start_ -= removed;
    if (fragment_start_ != kNone) fragment_start_ -= removed;
  }
  assert(invariants_hold());
  return credentials;
}

void Url::append_query_pairs(std::span<const QueryPair> pairs) {
  if (pairs.empty()) return;
  const uint32_t query_end = fragment_start_ != kNone ? fragment_start_ : size();
  std::string tail;
  // Without a fragment the pairs go straight to the end of href_; otherwise before the "#".
  std::string& out = fragment_start_ == kNone ? href_ : tail;
  if (query_start_ == kNone) {
    query_start_ = query_end;
    out.push_back('?');
  } else if (query_end - query_start_ > 1) {
    // The difference counts the "?" itself, so 1 means an empty query, which needs no "&" before
    // the first pair.
    out.push_back('&');
  }
  append_form_urlencoded_pairs(out, pairs);
  if (fragment_start_ != kNone) {
    href_.insert(fragment_start_, tail);
    fragment_start_ += static_cast<uint32_t>(tail.size());
  }
  assert(invariants_hold());
}

bool Url::invariants_hold() const {
  const uint32_t end = size();
  if (scheme_end_ >= end || href_[scheme_end_] != ':') return false;
  if (host_kind_ != HostKind::None && href_.compare(scheme_end_ + 1, 2, "//") != 0) return false;
  // Neighbouring offsets may be equal when a component is empty or absent; host_end_ and
  // path_start_ differ when a port or "/." lies between them.
  if (!(username_start() <= username_end_ && username_end_ <= host_start_ && host_start_ <= host_end_ &&
        host_end_ <= path_start_ && path_start_ <= path_end() && path_end() <= end)) {
    return false;
  }
  if (has_credentials() && href_[host_start_ - 1] != '@') return false;
  if (query_start_ != kNone && (query_start_ >= end || href_[query_start_] != '?')) return false;
  if (fragment_start_ != kNone && (fragment_start_ >= end || href_[fragment_start_] != '#')) return false;
  if (query_start_ != kNone && fragment_start_ != kNone && query_start_ > fragment_start_) return false;
  return true;
}

}  // namespace morvex::url
