// libFuzzer target of the URL parser. Invariants: no crash, no sanitizer report, and every
// parsed URL is a fixed point: its serialization is ASCII and parses to itself, also after the
// credentials are taken out and query pairs are appended; the Punycode labels of a domain decode,
// and their code points encode and decode back to themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/idna.h"
#include "url/url.h"

namespace {

std::string_view g_input;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "url_fuzz: %s\n  detail: ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fprintf(stderr, "\n  input (%zu bytes): ", g_input.size());
  for (unsigned char c : g_input) std::fprintf(stderr, c >= 0x20 && c < 0x7F && c != '\\' ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

#define CHECK(condition, detail)                \
  do {                                          \
    if (!(condition)) fail(#condition, detail); \
  } while (0)

void check_fixed_point(const morvex::url::Url& url) {
  for (char c : url.href()) CHECK(static_cast<unsigned char>(c) < 0x80, url.href());
  auto again = morvex::url::parse_url(url.href());
  CHECK(again.ok(), url.href());
  CHECK(again->href() == url.href(), again->href());
  CHECK(again->host_kind() == url.host_kind(), url.href());
  CHECK(again->port() == url.port(), url.href());
  CHECK(url.href().substr(0, url.scheme().size() + 1) == std::string(url.scheme()) + ":", url.href());
}

void check_punycode_labels(const morvex::url::Url& url) {
  if (url.host_kind() != morvex::url::HostKind::Domain) return;
  std::string_view host = *url.host();
  for (size_t begin = 0;;) {
    size_t dot = host.find('.', begin);
    std::string_view label = host.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
    if (label.substr(0, 4) == "xn--") {
      std::u32string decoded;
      CHECK(morvex::url::punycode_decode(label.substr(4), decoded), label);
      bool ascii = true;
      for (char32_t c : decoded) ascii = ascii && c < 0x80;
      // The label stays as it came, which need not be the canonical encoding ("xn---k..."), so
      // the check is that encoding and decoding give the code points back.
      if (!ascii) {
        std::string encoded;
        CHECK(morvex::url::punycode_encode(decoded, encoded), label);
        std::u32string again;
        CHECK(morvex::url::punycode_decode(encoded, again), encoded);
        CHECK(again == decoded, encoded);
      }
    }
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_input = std::string_view(reinterpret_cast<const char*>(data), size);
  auto url = morvex::url::parse_url(g_input);
  if (!url) {
    CHECK(!morvex::url::url_error_name(url.error()).empty(), "a failure without name");
    return 0;
  }
  check_fixed_point(*url);
  check_punycode_labels(*url);

  morvex::url::Credentials credentials = url->take_credentials();
  CHECK(!url->has_credentials(), url->href());
  check_fixed_point(*url);

  const morvex::url::QueryPair pairs[] = {{"db", g_input}, {"precision", credentials.password}};
  url->append_query_pairs(pairs);
  check_fixed_point(*url);
  std::string tail = "precision=";
  morvex::url::append_form_urlencoded(tail, credentials.password);
  CHECK(url->query() && url->query()->ends_with(tail), url->href());
  return 0;
}
