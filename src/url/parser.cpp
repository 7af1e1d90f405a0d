// The URL Standard's basic URL parser, for absolute URLs (no base URL, no state override).
//
// One state per state of the standard and one loop over the input with a switch on the state;
// each branch names the steps it implements. The parser writes the serialization directly: the
// standard's buffer is the tail of href_ wherever that is possible, and the component offsets are
// recorded as the components are written. Validation errors that are not failures are not
// reported. The states that only a base URL reaches (relative, relative slash, special relative
// or authority) are not needed: without a base the no scheme state fails.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "url/host.h"
#include "url/percent_encoding.h"
#include "url/url.h"

namespace morvex::url {

namespace {

constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
char ascii_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); }
bool is_scheme_code_point(int c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// A C0 control or space: trimmed from both ends of the input.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool has_tab_or_newline(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= '\r' && is_tab_or_newline(c)) return true;
  }
  return false;
}

// Two code points, an ASCII alpha followed by ":" or "|" (the normalized form has ":").
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool is_single_dot_segment(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot_segment(std::string_view s) {
  // "..", ".%2e", "%2e.", "%2e%2e", ASCII case-insensitively.
  auto dot_at = [&](size_t& i) {
    if (i < s.size() && s[i] == '.') return ++i, true;
    if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') return i += 3, true;
    return false;
  };
  size_t i = 0;
  return dot_at(i) && dot_at(i) && i == s.size();
}

struct SpecialScheme {
  std::string_view name;
  int32_t default_port;  // -1: none
};
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

}  // namespace

class UrlParser {
 public:
  explicit UrlParser(std::string_view input) : input_(input) {}
  Expected<Url, UrlError> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialAuthoritySlashes,
    PathOrAuthority,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  // "remaining" is the input after the pointer.
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }
  // c ends the authority, a host or a port: EOF, "/", "?", "#", or "\" for a special URL.
  bool ends_authority(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url_.special_ && c == '\\');
  }
  bool is_path_slash(int c) const { return c == '/' || (url_.special_ && c == '\\'); }

  // Writes "//" and the empty host: the start of an authority whose credentials, host and port
  // follow in href_.
  void begin_authority() {
    href_ += "//";
    url_.username_end_ = url_.host_start_ = url_.host_end_ = size();
  }
  Expected<void, UrlError> write_host(std::string_view input);
  void begin_path() { url_.path_start_ = size(); }
  void begin_query() {
    url_.query_start_ = size();
    href_.push_back('?');
  }
  void begin_fragment() {
    url_.fragment_start_ = size();
    href_.push_back('#');
  }
  // Removes the path's last segment, unless the path of a file URL is one drive letter.
  void shorten_path();
  uint32_t size() const { return static_cast<uint32_t>(href_.size()); }

  std::string_view input_;
  std::ptrdiff_t pointer_ = 0;
  Url url_;
  std::string& href_ = url_.href_;
  int32_t default_port_ = -1;
  bool file_ = false;  // the scheme is "file"
  // The path segment being written: it starts at segment_start_ in href_, after its "/".
  bool segment_open_ = false;
  size_t segment_start_ = 0;
};

Expected<void, UrlError> UrlParser::write_host(std::string_view input) {
  // The host parser, with isOpaque set when the URL is not special.
  MORVEX_TRY(HostKind kind, parse_host(input, !url_.special_, href_));
  url_.host_kind_ = kind;
  url_.host_end_ = size();
  return {};
}

void UrlParser::shorten_path() {
  std::string_view path = std::string_view(href_).substr(url_.path_start_);
  // 3. If url's scheme is "file", path's size is 1, and path[0] is a normalized Windows drive
  //    letter, then return.
  if (file_ && path.size() == 3 && is_normalized_windows_drive_letter(path.substr(1))) return;
  // 4. Remove path's last item, if any.
  if (path.empty()) return;
  href_.resize(url_.path_start_ + path.rfind('/'));
}

Expected<Url, UrlError> UrlParser::run() {
  href_.reserve(input_.size() + 2);
  State state = State::SchemeStart;
  for (;; ++pointer_) {
    const int c = at(pointer_);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          // 1. If c is an ASCII alpha, append c, lowercased, to buffer, and set state to scheme
          //    state.
          href_.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          // 2. Otherwise, set state to no scheme state and decrease pointer by 1.
          state = State::NoScheme;
          --pointer_;
        }
        break;

      case State::Scheme:
        if (is_scheme_code_point(c)) {
          // 1. If c is an ASCII alphanumeric, "+", "-", or ".", append c, lowercased, to buffer
          //    (the whole run of them at once).
          std::ptrdiff_t end = pointer_;
          while (is_scheme_code_point(at(end + 1))) ++end;
          const size_t from = href_.size();
          href_.append(input_.substr(pointer_, end - pointer_ + 1));
          for (size_t i = from; i < href_.size(); ++i) href_[i] = ascii_lower(href_[i]);
          pointer_ = end;
        } else if (c == ':') {
          // 2.2. Set url's scheme to buffer.
          url_.scheme_end_ = size();
          href_.push_back(':');
          for (const auto& special : kSpecialSchemes) {
            if (url_.scheme() == special.name) {
              url_.special_ = true;
              default_port_ = special.default_port;
            }
          }
          file_ = url_.scheme() == "file";
          url_.username_end_ = url_.host_start_ = url_.host_end_ = url_.path_start_ = size();
          if (file_) {
            // 2.5. If url's scheme is "file", set state to file state.
            state = State::File;
          } else if (url_.special_) {
            // 2.7. Otherwise, if url is special, set state to special authority slashes state.
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            // 2.8. Otherwise, if remaining starts with an U+002F (/), set state to path or
            //      authority state and increase pointer by 1.
            state = State::PathOrAuthority;
            ++pointer_;
          } else {
            // 2.9. Otherwise, set url's path to the empty string and set state to opaque path
            //      state.
            url_.opaque_path_ = true;
            begin_path();
            state = State::OpaquePath;
          }
        } else {
          // 3. Otherwise, set buffer to the empty string, state to no scheme state, and start
          //    over (from the first code point in input).
          href_.clear();
          state = State::NoScheme;
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        // 1. If base is null, ... missing-scheme-non-relative-URL validation error, return failure.
        return UrlError::RelativeUrlWithoutBase;

      case State::SpecialAuthoritySlashes:
        // 1. If c is U+002F (/) and remaining starts with U+002F (/), then set state to special
        //    authority ignore slashes state and increase pointer by 1.
        // 2. Otherwise, special-missing-following-solidus validation error, set state to special
        //    authority ignore slashes state and decrease pointer by 1.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::PathOrAuthority:
        // 1. If c is U+002F (/), then set state to authority state.
        // 2. Otherwise, set state to path state, and decrease pointer by 1.
        if (c == '/') {
          state = State::Authority;
        } else {
          begin_path();
          state = State::Path;
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // 1. If c is neither U+002F (/) nor U+005C (\), then set state to authority state and
        //    decrease pointer by 1.
        // 2. Otherwise, special-missing-following-solidus validation error.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer_;
        }
        break;

      case State::Authority: {
        // The standard collects the authority code point by code point: each "@" moves the
        // buffer into the credentials (an "@" seen before becoming "%40", the first ":" starting
        // the password), and at the authority's end the rest goes back to the host state. Here
        // the authority's end and its last "@" are found first, with the same result: every "@"
        // but the last is in the userinfo percent-encode set, so it becomes "%40" either way.
        begin_authority();
        std::ptrdiff_t end = pointer_;
        std::ptrdiff_t last_at = -1;
        while (!ends_authority(at(end))) {
          if (at(end) == '@') last_at = end;
          ++end;
        }
        if (last_at >= 0) {
          // 1.1.-1.5. If c is "@": the code points before it, percent-encoded with the userinfo
          //           percent-encode set, go to the username, and after the first ":" to the
          //           password.
          // The serializer writes "username[:password]@" when either is not empty.
          std::string_view userinfo = input_.substr(pointer_, last_at - pointer_);
          size_t colon = userinfo.find(':');
          append_percent_encoded(href_, userinfo.substr(0, colon), kUserinfoSet);
          url_.username_end_ = size();
          if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
            href_.push_back(':');
            append_percent_encoded(href_, userinfo.substr(colon + 1), kUserinfoSet);
          }
          if (size() != url_.host_start_) href_.push_back('@');
          url_.host_start_ = url_.host_end_ = size();
          // 2.1. If atSignSeen is true and buffer is the empty string, host-missing validation
          //      error, return failure.
          if (last_at + 1 == end) return UrlError::EmptyHost;
          pointer_ = last_at;
        } else {
          // 2.2. Decrease pointer by buffer's code point length + 1, set buffer to the empty
          //      string, and set state to host state.
          --pointer_;
        }
        state = State::Host;
        break;
      }

      case State::Host: {
        // Host state and hostname state. Collect the buffer: up to a ":" outside brackets
        // (insideBrackets follows "[" and "]"), or to the authority's end.
        std::ptrdiff_t end = pointer_;
        bool inside_brackets = false;
        for (int d = at(end); !ends_authority(d) && (d != ':' || inside_brackets); d = at(++end)) {
          if (d == '[') inside_brackets = true;
          if (d == ']') inside_brackets = false;
        }
        std::string_view buffer = input_.substr(pointer_, end - pointer_);
        if (at(end) == ':') {
          // 2. Otherwise, if c is U+003A (:) and insideBrackets is false:
          // 2.1. If buffer is the empty string, host-missing validation error, return failure.
          if (buffer.empty()) return UrlError::EmptyHost;
          // 2.3.-2.5. Host-parse buffer; set url's host and state to port state.
          MORVEX_RETURN_IF_ERROR(write_host(buffer));
          state = State::Port;
          pointer_ = end;
        } else {
          // 3. Otherwise, if c is the EOF code point, "/", "?", "#", or "\" for a special URL,
          //    then decrease pointer by 1, and then:
          // 3.1. If url is special and buffer is the empty string, host-missing validation
          //      error, return failure.
          if (url_.special_ && buffer.empty()) return UrlError::EmptyHost;
          // 3.3.-3.5. Host-parse buffer; set url's host and state to path start state.
          MORVEX_RETURN_IF_ERROR(write_host(buffer));
          begin_path();
          state = State::PathStart;
          pointer_ = end - 1;
        }
        break;
      }

      case State::Port: {
        // 1. If c is an ASCII digit, append c to buffer.
        std::ptrdiff_t end = pointer_;
        uint32_t port = 0;
        while (is_ascii_digit(at(end))) {
          port = std::min<uint32_t>(port * 10 + static_cast<uint32_t>(at(end) - '0'), 1u << 16);
          ++end;
        }
        // 3. Otherwise, port-invalid validation error, return failure.
        if (!ends_authority(at(end))) return UrlError::InvalidPort;
        // 2. Otherwise, if c is the EOF code point, "/", "?", "#", or "\" for a special URL:
        if (end != pointer_) {
          // 2.1.2. If port is greater than 2^16 - 1, port-out-of-range validation error, return
          //        failure.
          if (port > 0xFFFF) return UrlError::InvalidPort;
          // 2.1.3. Set url's port to null, if port is url's scheme's default port; otherwise to
          //        port.
          if (static_cast<int32_t>(port) != default_port_) {
            url_.port_ = static_cast<int32_t>(port);
            href_.push_back(':');
            href_ += std::to_string(port);
          }
        }
        // 2.3. Set state to path start state and decrease pointer by 1.
        begin_path();
        state = State::PathStart;
        pointer_ = end - 1;
        break;
      }

      case State::File:
        // 1.-2. Set url's scheme to "file" and url's host to the empty string.
        begin_authority();
        url_.host_kind_ = HostKind::Empty;
        if (c == '/' || c == '\\') {
          // 3. If c is U+002F (/) or U+005C (\), then set state to file slash state.
          state = State::FileSlash;
        } else {
          // 5. Otherwise, set state to path state, and decrease pointer by 1.
          begin_path();
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          // 1. If c is U+002F (/) or U+005C (\), then set state to file host state.
          state = State::FileHost;
        } else {
          // 2. Otherwise, set state to path state, and decrease pointer by 1.
          begin_path();
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileHost: {
        // 2. Otherwise, append c to buffer: up to the EOF code point, "/", "\", "?" or "#".
        std::ptrdiff_t end = pointer_;
        while (at(end) != kEof && at(end) != '/' && at(end) != '\\' && at(end) != '?' && at(end) != '#') ++end;
        std::string_view buffer = input_.substr(pointer_, end - pointer_);
        // 1. Decrease pointer by 1 and then:
        pointer_ = end - 1;
        if (is_windows_drive_letter(buffer)) {
          // 1.1. If buffer is a Windows drive letter, file-invalid-Windows-drive-letter-host
          //      validation error, set state to path state. The buffer stays: it is the first
          //      segment of the path.
          begin_path();
          href_.push_back('/');
          segment_start_ = href_.size();
          segment_open_ = true;
          href_.append(buffer);
          state = State::Path;
        } else if (buffer.empty()) {
          // 1.2. Otherwise, if buffer is the empty string: url's host is the empty string; set
          //      state to path start state.
          begin_path();
          state = State::PathStart;
        } else {
          // 1.3. Otherwise: host-parse buffer; "localhost" becomes the empty host.
          MORVEX_RETURN_IF_ERROR(write_host(buffer));
          if (url_.host_kind_ == HostKind::Domain && std::string_view(href_).substr(url_.host_start_) == "localhost") {
            href_.resize(url_.host_start_);
            url_.host_end_ = url_.host_start_;
            url_.host_kind_ = HostKind::Empty;
          }
          begin_path();
          state = State::PathStart;
        }
        break;
      }

      case State::PathStart:
        if (url_.special_) {
          // 1. If url is special: set state to path state; if c is neither "/" nor "\",
          //    decrease pointer by 1.
          state = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          // 2. Otherwise, if c is "?", set url's query to the empty string and state to query
          //    state.
          begin_query();
          state = State::Query;
        } else if (c == '#') {
          // 3. Otherwise, if c is "#", set url's fragment to the empty string and state to
          //    fragment state.
          begin_fragment();
          state = State::Fragment;
        } else if (c != kEof) {
          // 4. Otherwise, if c is not the EOF code point: set state to path state; if c is not
          //    "/", decrease pointer by 1.
          state = State::Path;
          if (c != '/') --pointer_;
        }
        break;

      case State::Path: {
        if (!segment_open_) {
          href_.push_back('/');
          segment_start_ = href_.size();
          segment_open_ = true;
        }
        // 2. Otherwise: UTF-8 percent-encode c using the path percent-encode set and append the
        //    result to buffer (a run of such code points at once).
        std::ptrdiff_t end = pointer_;
        while (at(end) != kEof && !is_path_slash(at(end)) && at(end) != '?' && at(end) != '#') ++end;
        append_percent_encoded(href_, input_.substr(pointer_, end - pointer_), kPathSet);
        pointer_ = end;
        const int terminator = at(end);
        // 1. If c is the EOF code point or "/", or url is special and c is "\", or c is "?" or
        //    "#":
        std::string_view buffer = std::string_view(href_).substr(segment_start_);
        const bool slash = is_path_slash(terminator);
        if (is_double_dot_segment(buffer)) {
          // 1.2. If buffer is a double-dot URL path segment, then shorten url's path, and if c is
          //      not "/" (or "\" for a special URL), append the empty string to url's path.
          href_.resize(segment_start_ - 1);
          shorten_path();
          if (!slash) href_.push_back('/');
        } else if (is_single_dot_segment(buffer)) {
          // 1.3. Otherwise, if buffer is a single-dot URL path segment and c is not "/" (or "\"
          //      for a special URL), append the empty string to url's path.
          href_.resize(segment_start_ - 1);
          if (!slash) href_.push_back('/');
        } else if (file_ && segment_start_ - 1 == url_.path_start_ && is_windows_drive_letter(buffer)) {
          // 1.4.1. If url's scheme is "file", url's path is empty, and buffer is a Windows drive
          //        letter, then replace the second code point in buffer with ":".
          href_[segment_start_ + 1] = ':';
        }
        // 1.4.2. Append buffer to url's path (it is there already). 1.5. Set buffer to the
        //        empty string.
        segment_open_ = false;
        if (terminator == '?') {
          // 1.6. If c is "?", then set url's query to the empty string and state to query state.
          begin_query();
          state = State::Query;
        } else if (terminator == '#') {
          // 1.7. If c is "#", then set url's fragment to the empty string and state to fragment
          //      state.
          begin_fragment();
          state = State::Fragment;
        }
        break;
      }

      case State::OpaquePath: {
        // 4. Otherwise, if c is not the EOF code point: UTF-8 percent-encode c using the C0
        //    control percent-encode set and append the result to url's path.
        std::ptrdiff_t end = pointer_;
        while (at(end) != kEof && at(end) != '?' && at(end) != '#') ++end;
        append_percent_encoded(href_, input_.substr(pointer_, end - pointer_), kC0ControlSet);
        pointer_ = end;
        if (at(end) == '?') {
          // 1. If c is "?", then set url's query to the empty string and state to query state.
          begin_query();
          state = State::Query;
        } else if (at(end) == '#') {
          // 2. Otherwise, if c is "#", then set url's fragment to the empty string and state to
          //    fragment state.
          begin_fragment();
          state = State::Fragment;
        }
        break;
      }

      case State::Query: {
        // 3. Otherwise, if c is not the EOF code point, append c to buffer.
        std::ptrdiff_t end = pointer_;
        while (at(end) != kEof && at(end) != '#') ++end;
        // 2. If c is "#" or the EOF code point: percent-encode buffer with the special-query
        //    percent-encode set if url is special, otherwise the query percent-encode set, and
        //    append the result to url's query.
        append_percent_encoded(href_, input_.substr(pointer_, end - pointer_),
                               url_.special_ ? kSpecialQuerySet : kQuerySet);
        pointer_ = end;
        if (at(end) == '#') {
          // 2.4. If c is "#", then set url's fragment to the empty string and state to fragment
          //      state.
          begin_fragment();
          state = State::Fragment;
        }
        break;
      }

      case State::Fragment:
        // 1. If c is not the EOF code point: UTF-8 percent-encode c using the fragment
        //    percent-encode set and append the result to url's fragment.
        append_percent_encoded(href_, input_.substr(pointer_), kFragmentSet);
        pointer_ = static_cast<std::ptrdiff_t>(input_.size());
        break;
    }
    // If after a run pointer points to the EOF code point, go to the next step; otherwise
    // increase pointer by 1 and continue with the state machine.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  // The URL serializer: a URL without host whose path starts with an empty segment gets "/."
  // before its path, so that the path cannot read as an authority.
  if (url_.host_kind_ == HostKind::None && !url_.opaque_path_ && href_.compare(url_.path_start_, 2, "//") == 0) {
    href_.insert(url_.path_start_, "/.");
    url_.path_start_ += 2;
    if (url_.query_start_ != Url::kNone) url_.query_start_ += 2;
    if (url_.fragment_start_ != Url::kNone) url_.fragment_start_ += 2;
  }
  if (href_.size() > UINT32_MAX) return UrlError::Overflow;
  assert(url_.invariants_hold());
  return std::move(url_);
}

}  // namespace morvex::url

namespace morvex::url {

Expected<Url, UrlError> parse_url(std::string_view input) {
  // Component offsets are 32-bit.
  if (input.size() > UINT32_MAX) return UrlError::Overflow;
  // 1. Remove any leading and trailing C0 control or space from input.
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  // 2.-3. Remove all ASCII tab or newline from input (rare: copy only then).
  if (has_tab_or_newline(input)) {
    std::string cleaned;
    cleaned.reserve(input.size());
    std::copy_if(input.begin(), input.end(), std::back_inserter(cleaned), [](char c) { return !is_tab_or_newline(c); });
    return UrlParser(cleaned).run();
  }
  return UrlParser(input).run();
}

}  // namespace morvex::url
