#include "client/http_io.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/http_client.h"
#include "client/http_transfer.h"

namespace morvex::client {
namespace {

using Clock = std::chrono::steady_clock;

// curl asks for long waits (the connect "time-out" is set to practically never); waking up once
// an hour instead costs nothing and keeps the clock arithmetic in range.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(1);

HttpFailure stopped_failure() {
  return HttpFailure{CURLE_ABORTED_BY_CALLBACK, std::nullopt, "the HTTP I/O thread has stopped"};
}

class IoLoop;
thread_local IoLoop* t_loop = nullptr;

class IoLoop : public std::enable_shared_from_this<IoLoop> {
 public:
  // A loop with its thread running, or null when the system refuses one.
  static std::shared_ptr<IoLoop> start();

  ~IoLoop() {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    if (wake_fd_ >= 0) close(wake_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }

  // False once the loop no longer takes work; `transfer` or `job` then stays with the caller.
  bool submit(std::unique_ptr<HttpTransfer>& transfer) { return enqueue(incoming_, transfer); }
  bool post(runtime::UniqueFunction<void()>& job) { return enqueue(jobs_, job); }

  bool retire(CURLSH* share) {
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return false;
      retired_.push_back(share);
    }
    wake();
    return true;
  }

  // Asks the thread to stop and waits for it, unless called on the thread itself.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    wake();
    if (t_loop != this && thread_.joinable()) thread_.join();
  }

  bool accepting() {
    std::lock_guard lock(mutex_);
    return accepting_;
  }

 private:
  IoLoop() = default;

  bool init() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) == 0;
  }

  template <class T>
  bool enqueue(std::vector<T>& queue, T& item) {
    bool was_idle;
    {
      std::lock_guard lock(mutex_);
      if (!accepting_) return false;
      was_idle = queue.empty();
      queue.push_back(std::move(item));
    }
    // One wake-up per batch: the loop takes everything queued at once.
    if (was_idle) wake();
    return true;
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
  }

  void run() {
    t_loop = this;
    // Signals belong to the threads of the program, never to this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "morvex-http");

    multi_ = curl_multi_init();
    if (multi_ != nullptr) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &IoLoop::on_socket);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &IoLoop::on_timer);
      curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
      // Idle connections stay in their pools however many there are; curl's default would
      // close all but four per transfer in flight.
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L << 30);
      while (turn()) {
      }
    }
    shut_down();
    t_loop = nullptr;
  }

  // One wait for events and the work it brings. False when the loop must end.
  bool turn() {
    int wait_ms = -1;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLongestWait.count()));
    }
    epoll_event events[64];
    int count = epoll_wait(epoll_fd_, events, 64, wait_ms);
    if (count < 0) {
      if (errno != EINTR) return false;
      count = 0;
    }
    int running = 0;
    for (int i = 0; i < count; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t value;
        [[maybe_unused]] ssize_t got = read(wake_fd_, &value, sizeof value);
        continue;
      }
      uint32_t ready = events[i].events;
      int flags = 0;
      if (ready & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
      if (ready & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ready & EPOLLERR) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, fd, flags, &running);
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      deadline_.reset();  // curl sets the next one from inside the call
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    finish_done();

    // Jobs first: the transfers they submit start in this same turn.
    std::vector<runtime::UniqueFunction<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    jobs.clear();

    std::vector<std::unique_ptr<HttpTransfer>> incoming;
    std::vector<CURLSH*> retired;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      incoming.swap(incoming_);
      retired.swap(retired_);
      stop = stop_requested_;
    }
    for (auto& transfer : incoming) start(std::move(transfer));
    // No request of a retired pool's client is left, so no easy handle refers to it.
    for (CURLSH* share : retired) curl_share_cleanup(share);
    return !stop;
  }

  void start(std::unique_ptr<HttpTransfer> transfer) {
    if (!transfer->attach(multi_)) return;  // completed with its failure
    HttpTransfer* key = transfer.get();
    active_.emplace(key, std::move(transfer));
  }

  void finish_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;  // `message` is invalid once the handle is removed
      HttpTransfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      curl_multi_remove_handle(multi_, easy);
      auto it = active_.find(transfer);
      if (it == active_.end()) continue;
      if (transfer->on_done(result) && transfer->attach(multi_)) continue;  // a redirect
      active_.erase(it);
    }
  }

  void shut_down() {
    for (auto& [transfer, owned] : active_) {
      curl_multi_remove_handle(multi_, transfer->easy());
      transfer->fail(stopped_failure());
    }
    active_.clear();
    std::vector<std::unique_ptr<HttpTransfer>> incoming;
    std::vector<CURLSH*> retired;
    std::vector<runtime::UniqueFunction<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      accepting_ = false;
      incoming.swap(incoming_);
      retired.swap(retired_);
      jobs.swap(jobs_);
    }
    for (auto& transfer : incoming) transfer->fail(stopped_failure());
    incoming.clear();
    jobs.clear();  // dropped unrun, as a stopping thread pool drops its queued jobs
    for (CURLSH* share : retired) curl_share_cleanup(share);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* loop = static_cast<IoLoop*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(loop->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);  // fails harmlessly once closed
      return 0;
    }
    epoll_event event{};
    event.data.fd = socket;
    if (what & CURL_POLL_IN) event.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
    if (epoll_ctl(loop->epoll_fd_, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
      epoll_ctl(loop->epoll_fd_, EPOLL_CTL_ADD, socket, &event);
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* loop = static_cast<IoLoop*>(user);
    if (timeout_ms < 0) {
      loop->deadline_.reset();
    } else {
      auto wait = std::min(std::chrono::milliseconds(timeout_ms), kLongestWait);
      loop->deadline_ = Clock::now() + wait;
    }
    return 0;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<HttpTransfer>> incoming_;
  std::vector<runtime::UniqueFunction<void()>> jobs_;
  std::vector<CURLSH*> retired_;
  bool accepting_ = true;
  bool stop_requested_ = false;

  // Touched by the loop's thread alone.
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  CURLM* multi_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  std::unordered_map<HttpTransfer*, std::unique_ptr<HttpTransfer>> active_;

  std::thread thread_;
};

std::shared_ptr<IoLoop> IoLoop::start() {
  std::shared_ptr<IoLoop> loop(new IoLoop());
  if (!loop->init()) return nullptr;
  try {
    // The thread holds the loop until it ends, whoever drops the last other handle.
    loop->thread_ = std::thread([loop] { loop->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return loop;
}

std::mutex g_mutex;
std::shared_ptr<IoLoop> g_loop;  // the running loop, if any

std::shared_ptr<IoLoop> current_loop(bool start) {
  std::lock_guard lock(g_mutex);
  if (g_loop && !g_loop->accepting()) g_loop.reset();  // its thread ended by itself
  if (!g_loop && start) {
    static const bool registered = std::atexit(&stop_http_io) == 0;
    (void)registered;
    g_loop = IoLoop::start();
  }
  return g_loop;
}

// Hands work to the running loop, starting one when none runs; a loop found stopping by itself is
// replaced once. False when no loop takes it.
template <class Enqueue>
bool hand_to_loop(Enqueue enqueue) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loop = current_loop(true);
    if (!loop) break;
    if (enqueue(*loop)) return true;
  }
  return false;
}

}  // namespace

void submit_transfer(std::unique_ptr<HttpTransfer> transfer) {
  if (hand_to_loop([&](IoLoop& loop) { return loop.submit(transfer); })) return;
  transfer->fail(HttpFailure{CURLE_FAILED_INIT, std::nullopt, "the HTTP I/O thread could not be started"});
}

bool run_on_http_io(runtime::UniqueFunction<void()> job) {
  return hand_to_loop([&](IoLoop& loop) { return loop.post(job); });
}

bool on_http_io_thread() { return t_loop != nullptr; }

std::unique_ptr<HttpConnectionPool> HttpConnectionPool::create() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  // Only the I/O thread touches the share, so it needs no lock callbacks.
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return std::unique_ptr<HttpConnectionPool>(new HttpConnectionPool(share));
}

HttpConnectionPool::~HttpConnectionPool() {
  if (on_http_io_thread()) {
    curl_share_cleanup(share_);
    return;
  }
  auto loop = current_loop(false);
  if (loop && loop->retire(share_)) return;
  curl_share_cleanup(share_);  // no thread runs: nothing else can touch it
}

void stop_http_io() {
  std::shared_ptr<IoLoop> loop;
  {
    std::lock_guard lock(g_mutex);
    loop = std::move(g_loop);
  }
  if (loop) loop->stop();
}

}  // namespace morvex::client
