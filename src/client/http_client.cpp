/*
 * Builds a client completely before handing it out, then turns its requests into transfers for the
 * I/O thread. Creation checks the token first, then libcurl, the certificates and the pool, and
 * returns an error at the first failure, so a caller never holds a half-built client. Sending
 * changes nothing in the client; it wraps the request, the completion and a shared handle to the
 * client in one transfer.
 */
#include "client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "client/http_io.h"
#include "client/http_transfer.h"

namespace morvex::client {

namespace {

// RFC 9110, section 5.6.2: tchar.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; };
  // The sizes are compared first because std::equal takes its length from `a` alone and would
  // otherwise read past a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool init_curl() {
  // The static runs curl_global_init once, even when several threads arrive together; a failure is
  // remembered and not retried.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

binding::BindingError build_failure(std::string_view why) {
  return binding::generic_failure("Failed to build the HTTP client: " + std::string(why));
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, byte 0xE9 would be negative and count as below 0x20; the cast keeps it
    // allowed.
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

void HttpRequest::set_header(std::string_view name, std::string value) {
  // Erasing before appending leaves one entry, which moves to the end of the list whatever its old
  // place.
  std::erase_if(headers, [&](const HttpHeader& h) { return equals_ignoring_case(h.name, name); });
  headers.push_back(HttpHeader{std::string(name), std::move(value)});
}

Expected<std::shared_ptr<HttpWriteClient>, binding::BindingError> HttpWriteClient::create(std::string_view token) {
  std::string authorization = "Token ";
  authorization.append(token);
  if (!is_valid_header_value(authorization)) {
    return build_failure(
        "the token holds a character that an HTTP header may not carry (a control character other than tab)");
  }
  if (!init_curl()) return build_failure("libcurl could not be initialized");
  if (trusted_certificates() == nullptr) return build_failure("the trusted certificates could not be loaded");
  auto pool = HttpConnectionPool::create();
  if (!pool) return build_failure("its connection pool could not be created");

  std::shared_ptr<HttpWriteClient> client(new HttpWriteClient());
  client->default_headers_ = {
      {"accept", "*/*"},
      {"authorization", std::move(authorization)},
      {"content-type", "text/plain; charset=utf-8"},
  };
  client->proxies_ = HttpProxies::from_environment();
  client->pool_ = std::move(pool);
  return client;
}

// Defined here because the header only declares HttpConnectionPool, and unique_ptr needs the full
// type to delete it.
HttpWriteClient::~HttpWriteClient() = default;

void HttpWriteClient::send(HttpRequest request, HttpCompletion completion) {
  submit_transfer(std::make_unique<HttpTransfer>(shared_from_this(), std::move(request), std::move(completion)));
}

}  // namespace morvex::client
