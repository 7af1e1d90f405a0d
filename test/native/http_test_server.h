// Small HTTP/1.1 servers for the tests of the HTTP client, on 127.0.0.1 and port 0, each in a
// thread of the test program.
//
// `TestHttpServer` is one poll loop over many keep-alive connections: it records every request
// with the exact bytes of its head, answers through a handler, and can hold its answers until a
// number of requests are waiting (to show that they are in flight together). `TestTlsServer`
// serves one connection at a time over OpenSSL with a given certificate.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvex::testing {

// Accepts HTTP requests on loopback sockets, parses them and writes back scripted answers, keeping
// what a test wants to inspect. Bytes gather per connection until a head and its Content-Length
// body are complete; `parse_head` then fills a `RecordedRequest`, and `render_reply` turns a
// `Reply` into the bytes to send. The plain server works on nonblocking sockets and shares its
// records with the test thread under a mutex; the TLS server uses blocking calls and atomic
// counters. In both, the destructor sets a flag, writes a byte to a pipe to end the poll, and
// joins the thread.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::string head;  // the exact bytes up to and including the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on

  // The values of every header named `name` (compared without regard to case).
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      // The sizes are compared first because this form of `std::equal` reads as many characters of
      // `name` as `n` has.
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        out.push_back(v);
      }
    }
    return out;
  }
  // With repeated headers the first one wins; nullopt means absent, which differs from a header
  // with an empty value.
  std::optional<std::string> header(std::string_view name) const {
    auto all = values(name);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
};

struct Reply {
  int status = 204;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Returns the listening socket, or -1 with `*port` left untouched.
inline int listen_on_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  // The kernel chose the port at bind, so it has to be read back from the socket, in network byte
  // order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Splits a complete head into the request line and headers.
inline bool parse_head(std::string_view head, RecordedRequest& request) {
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t first = line.find(' ');
  // The target is what lies between the first and the last space: in "POST /a HTTP/1.1" these are
  // at 4 and 7, which gives the 2 characters "/a". A line with a single space finds the same
  // position twice and is rejected.
  size_t second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return false;
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, second - first - 1));
  size_t at = line_end + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    // An empty line, where the next CRLF starts right at `at`, ends the headers.
    if (end == at || end == std::string_view::npos) break;
    std::string_view field = head.substr(at, end - at);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    }
    at = end + 2;
  }
  return true;
}

inline std::string render_reply(const Reply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  // These two statuses never carry a body in HTTP. For the others the length is sent even when it
  // is 0, since on a keep-alive connection it tells the client where the answer ends.
  if (reply.status != 204 && reply.status != 304)
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "\r\n";
  // Appended whatever the status, so a `Reply` with 204 or 304 must leave its body empty.
  out += reply.body;
  return out;
}

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // The handler runs on the server thread without `mutex_` held, so it may call `requests()`; the
  // request being answered is not in that list yet.
  explicit TestHttpServer(Handler handler = [](const RecordedRequest&) { return Reply{}; })
      : handler_(std::move(handler)) {
    listen_fd_ = listen_on_loopback(&port_);
    // `accept_all` loops until accept fails, so a blocking socket would hang the server thread
    // there.
    fcntl(listen_fd_, F_SETFL, O_NONBLOCK);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // Started last, in the constructor body: the thread uses the port's socket and the pipe, and
    // also members declared after `thread_`.
    thread_ = std::thread([this] { run(); });
  }

  ~TestHttpServer() {
    stop_ = true;
    // `stop_` is set before this byte is written, so the loop sees it as soon as the poll wakes.
    [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
    thread_.join();
    // Only after the join may this thread touch `connections_`.
    for (auto& c : connections_) close(c.fd);
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Answers are held until `count` requests wait for one, then all are given, with `gap`
  // between one connection's answers and the next.
  void hold_until(size_t count, std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    // Counts requests over all connections together, and works once: after the release, later
    // requests are answered at once until this is called again.
    hold_until_ = count;
    gap_ = gap;
  }

 private:
  // `in` holds bytes received but not yet taken as a request, `out` bytes the socket has not
  // accepted yet.
  struct Connection {
    int fd;
    int id;
    std::string in;
    std::string out;
    size_t held = 0;  // requests waiting for their answer
    std::vector<std::string> held_replies;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      // POLLOUT is asked for only while output is left over; an idle socket is nearly always
      // writable, and the poll would return at once each time.
      for (auto& c : connections_) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      if (poll(fds.data(), fds.size(), 1000) < 0) continue;
      // Entry i + 2 of `fds` belongs to connection i. With 3 connections there are 5 entries and
      // `polled` is 3, so a fourth one accepted just below has no entry to look at.
      size_t polled = fds.size() - 2;  // connections accepted below are polled next time
      if (fds[1].revents & POLLIN) accept_all();
      for (size_t i = 0; i < polled; ++i) {
        short ready = fds[i + 2].revents;
        Connection& c = connections_[i];
        if (ready & POLLOUT) flush(c);
        if (ready & (POLLIN | POLLHUP | POLLERR)) {
          if (!read_from(c)) {
            close(c.fd);
            // Only marked here and erased after the loop, because erasing now would shift the
            // later connections away from their entries in `fds`.
            c.fd = -1;
          }
        }
      }
      std::erase_if(connections_, [](const Connection& c) { return c.fd < 0; });
      // Runs after every ready connection has been read, so requests that arrive in the same round
      // count together.
      release_held();
    }
  }

  void accept_all() {
    while (true) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(Connection{fd, ++accepted_, {}, {}, 0, {}});
    }
  }

  bool read_from(Connection& c) {
    char buffer[65536];
    while (true) {
      ssize_t n = read(c.fd, buffer, sizeof buffer);
      if (n == 0) return false;
      // An empty socket keeps the connection open; any other error makes `run` close it.
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      c.in.append(buffer, static_cast<size_t>(n));
      // One read can bring several pipelined requests, or only part of one, which then stays in
      // `c.in`.
      while (take_request(c)) {
      }
    }
  }

  // Takes one complete request from the connection's input, if there is one.
  bool take_request(Connection& c) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    RecordedRequest request;
    request.head = c.in.substr(0, end + 4);
    if (!parse_head(request.head, request)) return false;
    size_t length = 0;
    if (auto value = request.header("content-length")) length = std::stoul(*value);
    // With the blank line found at 96 and a length of 20, 120 bytes are needed. Until they are
    // there nothing is removed, and the head is parsed afresh on the next attempt.
    if (c.in.size() < end + 4 + length) return false;
    request.body = c.in.substr(end + 4, length);
    request.connection = c.id;
    c.in.erase(0, end + 4 + length);
    Reply reply = handler_(request);
    std::string answer = render_reply(reply);
    std::lock_guard lock(mutex_);
    // Recorded before the answer is sent, so a client that has its answer can rely on finding the
    // request in `requests()`.
    requests_.push_back(std::move(request));
    if (hold_until_ > 0) {
      c.held_replies.push_back(std::move(answer));
      ++held_;
    } else {
      c.out += answer;
      flush(c);
    }
    return true;
  }

  void release_held() {
    std::lock_guard lock(mutex_);
    // A `hold_until_` of 0 means that nothing is being held.
    if (hold_until_ == 0 || held_ < hold_until_) return;
    hold_until_ = 0;
    held_ = 0;
    for (auto& c : connections_) {
      if (c.held_replies.empty()) continue;
      // Answers go out in the order of their requests, as HTTP/1.1 pipelining requires.
      for (auto& answer : c.held_replies) c.out += answer;
      c.held_replies.clear();
      flush(c);
      // Sleeps on the server thread with `mutex_` held: nothing else is served, and `requests()`
      // and `connections()` block until the last answer is given.
      if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
    }
  }

  static void flush(Connection& c) {
    while (!c.out.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
      // end the whole test program.
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      // When the socket buffer is full the rest stays in `out`, and `run` polls for POLLOUT to
      // continue.
      if (n <= 0) return;
      c.out.erase(0, static_cast<size_t>(n));
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Connection> connections_;  // the server thread's alone
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  int accepted_ = 0;
  size_t hold_until_ = 0;
  size_t held_ = 0;
  std::chrono::milliseconds gap_{0};
};

// Answers every request with 204 over TLS, one connection at a time.
class TestTlsServer {
 public:
  // Setup errors do not throw: they show in `ok()`, and the thread starts only if every step
  // succeeded.
  TestTlsServer(const std::string& cert_file, const std::string& key_file) {
    signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to sockets that a refusing client has closed
    context_ = SSL_CTX_new(TLS_server_method());
    // The certificate is loaded first, so that OpenSSL checks the private key against it.
    ok_ = context_ != nullptr && SSL_CTX_use_certificate_chain_file(context_, cert_file.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(context_, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    listen_fd_ = listen_on_loopback(&port_);
    ok_ = ok_ && listen_fd_ >= 0 && pipe2(wake_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~TestTlsServer() {
    stop_ = true;
    // There is no thread to wake or join when setup failed.
    if (thread_.joinable()) {
      [[maybe_unused]] ssize_t n = write(wake_[1], "x", 1);
      thread_.join();
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    SSL_CTX_free(context_);
  }

  bool ok() const { return ok_; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int requests() const { return requests_; }
  int handshakes_failed() const { return handshakes_failed_; }

 private:
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      // A timeout, an error or the wake byte alone leads back to the check of `stop_`.
      if (poll(fds, 2, 1000) <= 0 || !(fds[1].revents & POLLIN)) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval limit{10, 0};  // a stuck client cannot stall the test
      // Applies to each blocking read, in the handshake too: after 10 s of silence it fails,
      // `serve` returns and the next connection gets its turn.
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      serve(fd);
      close(fd);
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate ends up here, so it counts as a failed handshake and
    // never as a request.
    if (SSL_accept(ssl) != 1) {
      ++handshakes_failed_;
      ERR_clear_error();
      // Does not close `fd`, which `SSL_set_fd` leaves to the caller; `run` closes it.
      SSL_free(ssl);
      return;
    }
    std::string in;
    char buffer[16384];
    while (!stop_) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        RecordedRequest request;
        parse_head(in.substr(0, end + 4), request);
        size_t length = 0;
        if (auto value = request.header("content-length")) length = std::stoul(*value);
        if (in.size() >= end + 4 + length) {
          in.erase(0, end + 4 + length);
          // Counted before the answer is written, so the count is up to date once the client has
          // its answer.
          ++requests_;
          std::string answer = render_reply(Reply{});
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
          // Looks for another complete request in `in` before blocking in a read.
          continue;
        }
      }
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }

  SSL_CTX* context_ = nullptr;
  bool ok_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> handshakes_failed_{0};
  std::thread thread_;
};

}  // namespace morvex::testing
