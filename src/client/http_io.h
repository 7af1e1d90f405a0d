// The process-wide I/O thread of the HTTP client: one curl multi handle over epoll, driving the
// requests of every client. Internal to src/client/.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace morvex::client {

class HttpTransfer;

// The connections of one client: a curl share handle of the connection cache. Only the I/O
// thread uses it; it is freed there once no request of its client is left.
class HttpConnectionPool {
 public:
  static std::unique_ptr<HttpConnectionPool> create();
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  CURLSH* share() const { return share_; }

 private:
  explicit HttpConnectionPool(CURLSH* share) : share_(share) {}
  CURLSH* share_;
};

// Hands `transfer` to the I/O thread, starting the thread when it is not running. When no thread
// can be started, the transfer fails on the calling thread.
void submit_transfer(std::unique_ptr<HttpTransfer> transfer);

// True on the I/O thread.
bool on_http_io_thread();

}  // namespace morvex::client
