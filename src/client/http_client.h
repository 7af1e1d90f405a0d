// The HTTP client of the writes: one `HttpWriteClient` per database client, shared by all of its
// writes, over libcurl (OpenSSL backend).
//
// Requests of every client are driven by one process-wide I/O thread (one curl multi handle,
// epoll), so thousands can be in flight without a thread each. Each client keeps its own pool of
// connections. The thread starts with the first request and is stopped by `stop_http_io`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "binding/error.h"
#include "client/http_environment.h"
#include "runtime/unique_function.h"

namespace morvex::client {

class HttpConnectionPool;

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// A field name: one or more token characters (RFC 9110, section 5.6.2).
bool is_valid_header_name(std::string_view name);
// A field value: any byte but 0x00-0x08, 0x0A-0x1F and 0x7F (a tab and bytes from 0x80 are allowed).
bool is_valid_header_value(std::string_view value);

struct HttpRequest {
  std::string method = "POST";
  std::string url;  // absolute "http" or "https" URL
  // In order; names are compared without regard to case and sent in lower case.
  HttpHeaders headers;
  // Sent as it is; never copied once the request is handed to `send`.
  std::string body;

  // Replaces every header named `name` (in any case) by one entry with `value`.
  void set_header(std::string_view name, std::string value);
};

// A response arrived: its status code. The body is discarded unread.
struct HttpResponse {
  int status = 0;
};

// The request failed before a response arrived.
struct HttpFailure {
  int curl_code = 0;          // a CURLcode (CURLE_*)
  std::optional<int> status;  // the HTTP status the failure carries, if one had been received
  std::string detail;         // curl's description, for diagnostics; holds no header value
};

using HttpOutcome = Expected<HttpResponse, HttpFailure>;
// Runs once, on the I/O thread; it must not block.
using HttpCompletion = runtime::UniqueFunction<void(HttpOutcome)>;

class HttpWriteClient : public std::enable_shared_from_this<HttpWriteClient> {
 public:
  // Builds a client with the default headers "accept" "*/*", "authorization" "Token " + token
  // and "content-type" "text/plain; charset=utf-8", the trusted certificates and the proxies of
  // the environment. Fails when the authorization value is no valid header value; the message
  // never holds the token.
  static Expected<std::shared_ptr<HttpWriteClient>, binding::BindingError> create(std::string_view token);

  ~HttpWriteClient();
  HttpWriteClient(const HttpWriteClient&) = delete;
  HttpWriteClient& operator=(const HttpWriteClient&) = delete;

  const HttpHeaders& default_headers() const { return default_headers_; }

  // Sends `request` from any thread and returns at once. The default headers fill in every name
  // that the request does not carry. `completion` runs once on the I/O thread with the status of
  // the response (as soon as its head has arrived) or the failure. The request holds its own
  // handle to this client until curl is done with it.
  void send(HttpRequest request, HttpCompletion completion);

  const HttpProxies& proxies() const { return proxies_; }
  HttpConnectionPool& pool() const { return *pool_; }

 private:
  HttpWriteClient() = default;

  HttpHeaders default_headers_;
  HttpProxies proxies_;
  std::unique_ptr<HttpConnectionPool> pool_;
};

// The `HttpWriteClient` of a database client, built from its token (empty when none was given).
inline Expected<std::shared_ptr<HttpWriteClient>, binding::BindingError> new_http_client(std::string_view token) {
  return HttpWriteClient::create(token);
}

// Runs `job` on the I/O thread, starting the thread when it is not running: the place for the
// work that prepares a request, which then needs no thread of its own. `job` must not block.
// False (and `job` dropped) when no thread can be started; jobs still queued when the thread
// stops are dropped unrun.
bool run_on_http_io(runtime::UniqueFunction<void()> job);

// Stops the I/O thread and waits for it: requests in flight complete with a failure (curl code
// CURLE_ABORTED_BY_CALLBACK). Safe to call more than once; called on the I/O thread itself (from
// a completion) it only asks the thread to stop. A later request starts a new thread. Also
// registered with atexit, so that the thread never outlives the process's static objects.
void stop_http_io();

}  // namespace morvex::client
