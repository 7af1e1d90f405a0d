// One request on its way: its curl easy handle, its hops through redirects and its completion.
// Built on the sending thread, then driven by the I/O thread alone. Internal to src/client/.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "client/http_client.h"

namespace morvex::client {

class HttpTransfer {
 public:
  // Checks and prepares `request` (headers merged with the client's defaults, easy handle set
  // up). A request that cannot be sent keeps its failure for the I/O thread to report.
  HttpTransfer(std::shared_ptr<HttpWriteClient> client, HttpRequest request, HttpCompletion completion);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Adds the easy handle to `multi`. False when the transfer has completed with a failure instead.
  bool attach(CURLM* multi);

  // curl is done with the current hop and the handle is out of the multi. True when a redirect
  // is followed and the transfer must be attached again; otherwise it has completed.
  bool on_done(CURLcode result);

  // Completes with `failure`, unless the completion has run already.
  void fail(HttpFailure failure);

  CURL* easy() const { return easy_; }

 private:
  struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
  };

  static Expected<Origin, HttpFailure> origin_of(const std::string& url);
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static int on_prereq(void* user, char* server_ip, char* local_ip, int server_port, int local_port);

  Expected<void, HttpFailure> prepare();
  Expected<void, HttpFailure> set_fixed_options();
  Expected<void, HttpFailure> set_hop_options();
  Expected<void, HttpFailure> follow(int status, std::string url);
  void on_head_end();
  void complete(HttpOutcome outcome);

  // Declared first, released last: curl is done with the easy handle before the client (and
  // with it its connection pool) can go.
  std::shared_ptr<HttpWriteClient> client_;
  HttpRequest request_;
  HttpCompletion completion_;
  std::optional<HttpFailure> preset_failure_;

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool shared_ = false;  // the easy handle uses the client's pool
  Origin origin_;
  int redirects_ = 0;
  std::optional<int> redirect_status_;  // the hop's response asks for another hop
  int attempts_ = 0;                    // times the current hop's request started on a connection
  size_t discarded_ = 0;                // body bytes of the current hop
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace morvex::client
