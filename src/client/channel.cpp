#include "client/channel.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace morvex::client {

using binding::BindingError;
using binding::BindingStatus;
using binding::Result;

namespace {

constexpr uint32_t kDefaultKeepAliveInterval = 5;
constexpr uint32_t kDefaultKeepAliveTimeout = 20;
constexpr int kMaxReceiveMessageBytes = 4 * 1024 * 1024;

BindingError address_error(std::string_view detail) {
  return binding::generic_failure("invalid server address: " + std::string(detail));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// True when `s` holds only unreserved characters, sub-delimiters, percent-encoded octets and the
// characters of `extra` (RFC 3986 reg-name and userinfo).
bool is_uri_component(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Path, query and fragment are ignored, but must still be URI text: visible ASCII only.
bool is_uri_tail(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int seconds_to_grpc_ms(uint32_t seconds) {
  // 0 s: keep-alive pings off, or pings not timed out. gRPC reads INT_MAX as "never".
  if (seconds == 0) return INT_MAX;
  uint64_t ms = uint64_t{seconds} * 1000;
  return ms >= uint64_t{INT_MAX} ? INT_MAX : static_cast<int>(ms);
}

BindingError connect_error(std::string reason) {
  return BindingError(BindingStatus::GenericFailure, "error connecting",
                      BindingError(BindingStatus::GenericFailure, std::move(reason)));
}

// gRPC keeps the last connection error to itself; a fail-fast call on a channel in
// TRANSIENT_FAILURE fails at once, before anything is sent, with that error as its message.
std::string transient_failure_reason(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  // Bounds only this look-up, should the channel have left TRANSIENT_FAILURE meanwhile.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;

  std::mutex mutex;
  std::condition_variable done;
  std::optional<grpc::Status> result;
  stub.UnaryCall(&context, "/morvex.ConnectionProbe/LastError", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status status) {
                   std::lock_guard lock(mutex);
                   result = std::move(status);
                   done.notify_one();
                 });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return result.has_value(); });
  if (result->ok() || result->error_message().empty()) return "the connection could not be established";
  return result->error_message();
}

// Reads the connections of idle channels. gRPC reads a connection only while some thread waits on a
// completion queue (with its epoll poller, any such thread reads every connection). The threads of
// its callback API run only once a channel has made a call; before that, an idle connection is read
// by gRPC's backup poller alone, every 5 s, so the answer to a keep-alive ping went unseen that long
// and a keep-alive time-out under 5 s closed a healthy connection. While any channel lives, this
// thread waits on an empty queue.
class IdlePoller {
 public:
  static IdlePoller& instance() {
    static auto* poller = new IdlePoller();  // lives as long as the process
    return *poller;
  }

  void acquire() {
    std::lock_guard lock(mutex_);
    if (users_++ > 0) return;
    queue_ = std::make_unique<grpc::CompletionQueue>();
    thread_ = std::thread([queue = queue_.get()] {
      // Signals belong to the threads of the program, never to this one.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      void* tag = nullptr;
      bool ok = false;
      while (queue->Next(&tag, &ok)) {
      }
    });
  }

  void release() {
    std::unique_ptr<grpc::CompletionQueue> queue;
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (--users_ > 0) return;
      queue = std::move(queue_);
      thread = std::move(thread_);
    }
    queue->Shutdown();
    thread.join();
  }

 private:
  std::mutex mutex_;
  size_t users_ = 0;
  std::unique_ptr<grpc::CompletionQueue> queue_;
  std::thread thread_;
};

// Drops channels on a thread of its own. gRPC's C++ layer shuts its shared callback queue down
// when the last channel goes, and that must not happen on one of the queue's own threads, where
// the callbacks of calls run (and where the last holder of a channel may well be).
class ChannelReleaser {
 public:
  static ChannelReleaser& instance() {
    static auto* releaser = new ChannelReleaser();  // lives as long as the process
    return *releaser;
  }

  void release(std::shared_ptr<grpc::Channel> channel) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(channel));
    }
    wake_.notify_one();
  }

 private:
  ChannelReleaser() {
    std::thread([this] {
      std::unique_lock lock(mutex_);
      while (true) {
        wake_.wait(lock, [this] { return !pending_.empty(); });
        std::vector<std::shared_ptr<grpc::Channel>> batch;
        batch.swap(pending_);
        lock.unlock();
        size_t count = batch.size();
        batch.clear();
        for (size_t i = 0; i < count; ++i) IdlePoller::instance().release();
        lock.lock();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<grpc::Channel>> pending_;
};

// The channel as its holders get it: read by IdlePoller while it lives; when the last of its holders
// lets go, ChannelReleaser drops it.
std::shared_ptr<grpc::Channel> released_off_callback_threads(std::shared_ptr<grpc::Channel> channel) {
  IdlePoller::instance().acquire();
  grpc::Channel* raw = channel.get();
  return std::shared_ptr<grpc::Channel>(raw, [keep = std::move(channel)](grpc::Channel*) mutable {
    ChannelReleaser::instance().release(std::move(keep));
  });
}

// gRPC prints its own errors to standard error; the module logs nothing. Setting gRPC's own
// GRPC_VERBOSITY brings its messages back.
void quiet_grpc_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("GRPC_VERBOSITY") == nullptr) gpr_set_log_function([](gpr_log_func_args*) {});
  });
}

}  // namespace

KeepAlive keep_alive_from_options(const std::optional<FlightOptions>& options) {
  if (!options) return {kDefaultKeepAliveInterval, kDefaultKeepAliveTimeout};
  return {options->keep_alive_interval.value_or(0), options->keep_alive_timeout.value_or(0)};
}

Result<FlightAddress> parse_flight_address(std::string_view text) {
  if (text.empty()) return address_error("the address is empty");
  FlightAddress out;

  std::string_view authority;
  std::string_view tail;
  size_t scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = text.substr(0, scheme_end);
    if (!is_scheme(scheme)) {
      return address_error(
          "it is not a URI: the scheme before \"://\" must start with a letter and hold only letters, digits, \"+\", "
          "\"-\" and \".\"");
    }
    out.scheme = to_lower(scheme);
    std::string_view rest = text.substr(scheme_end + 3);
    size_t end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    if (end != std::string_view::npos) tail = rest.substr(end);
  } else {
    if (text.find_first_of("/?#") != std::string_view::npos) {
      return address_error("it is not a URI: an address without \"scheme://\" must be a host and port alone");
    }
    authority = text;
  }
  if (!is_uri_tail(tail)) return address_error("it is not a URI: the path holds a character that a URI may not hold");

  // Any user information is for the HTTP client; the channel ignores it.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!is_uri_component(authority.substr(0, at), ":")) {
      return address_error("it is not a URI: the user information holds a character that a URI may not hold");
    }
    authority = authority.substr(at + 1);
  }

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return address_error("it is not a URI: the \"[\" of an IPv6 host is not closed");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return address_error("it is not a URI: only a port may follow the \"]\" of an IPv6 host");
      port = after.substr(1);
      has_port = true;
    }
    in6_addr ip6;
    if (host.empty() || !inet_pton(AF_INET6, std::string(host).c_str(), &ip6)) {
      return address_error("the IPv6 address in brackets is not valid");
    }
    out.host_kind = FlightAddress::HostKind::IPv6;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    if (!is_uri_component(host, "")) {
      return address_error("it is not a URI: the host holds a character that a host name may not hold");
    }
    in_addr ip4;
    if (!host.empty() && inet_pton(AF_INET, std::string(host).c_str(), &ip4) == 1) {
      out.host_kind = FlightAddress::HostKind::IPv4;
    }
  }
  if (host.empty()) return binding::generic_failure("invalid server address: the address has no host");
  out.host = std::string(host);

  // An empty port ("host:") means the default one (RFC 3986, section 6.2.3).
  if (has_port && !port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c) || port.size() > 5) return address_error("the port is not a number from 0 to 65535");
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535) return address_error("the port is not a number from 0 to 65535");
    out.port = static_cast<uint16_t>(value);
    out.port_given = true;
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  return out;
}

Result<FlightEndpoint> create_flight_endpoint(std::string address, const std::optional<FlightOptions>& options) {
  FlightEndpoint endpoint;
  endpoint.keep_alive = keep_alive_from_options(options);
  endpoint.keep_alive_time_ms = seconds_to_grpc_ms(endpoint.keep_alive.interval);
  endpoint.keep_alive_timeout_ms = seconds_to_grpc_ms(endpoint.keep_alive.timeout);

  MORVEX_TRY(endpoint.address, parse_flight_address(address));
  const FlightAddress& a = endpoint.address;
  std::string port = std::to_string(a.port);
  switch (a.host_kind) {
    case FlightAddress::HostKind::Name:
      endpoint.target = "dns:///" + a.host + ":" + port;
      endpoint.authority = a.host;
      break;
    case FlightAddress::HostKind::IPv4:
      endpoint.target = "ipv4:" + a.host + ":" + port;
      endpoint.authority = a.host;
      break;
    case FlightAddress::HostKind::IPv6:
      endpoint.target = "ipv6:[" + a.host + "]:" + port;
      endpoint.authority = "[" + a.host + "]";
      break;
  }
  if (a.port_given) endpoint.authority += ":" + port;
  endpoint.tls = a.scheme == "https";
  endpoint.server_name = a.host;

  auto& args = endpoint.channel_args;
  args = {
      {GRPC_ARG_KEEPALIVE_TIME_MS, endpoint.keep_alive_time_ms},
      {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, endpoint.keep_alive_timeout_ms},
      // Pings also while no call is open, and as many as needed without data in between.
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
      {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
      {GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, kMaxReceiveMessageBytes},
      {GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1},
      // No compression requested, and none offered: identity is the only algorithm enabled.
      {GRPC_COMPRESSION_CHANNEL_DEFAULT_ALGORITHM, static_cast<int>(GRPC_COMPRESS_NONE)},
      {GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE},
      // gRPC would otherwise take a proxy from http_proxy, https_proxy or grpc_proxy.
      {GRPC_ARG_ENABLE_HTTP_PROXY, 0},
      // The server's DNS records do not configure the channel.
      {GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1},
      // Each client has its own connection, closed when its channel goes.
      {GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1},
      // gRPC gives up a connection attempt after 20 s by default; the channel leaves that to the
      // operating system (INT_MAX ms is the longest that gRPC takes).
      {GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, INT_MAX},
      {GRPC_ARG_DEFAULT_AUTHORITY, endpoint.authority},
  };
  // The name sent in the TLS handshake (SNI) and checked against the certificate.
  if (endpoint.tls) args.push_back({GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, endpoint.server_name});
  return endpoint;
}

Result<std::shared_ptr<grpc::Channel>> connect_flight_endpoint(const FlightEndpoint& endpoint) {
  if (endpoint.address.scheme.empty()) {
    return connect_error(
        "the scheme is missing: write the server address as \"http://host:port\" or \"https://host:port\"");
  }
  quiet_grpc_log();

  grpc::ChannelArguments args;
  for (const ChannelArg& arg : endpoint.channel_args) {
    if (const int* number = std::get_if<int>(&arg.value)) {
      args.SetInt(arg.key, *number);
    } else {
      args.SetString(arg.key, std::get<std::string>(arg.value));
    }
  }
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint.tls) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = std::string(flight_root_certificates());
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(endpoint.target, credentials, args);
  if (!channel) return connect_error("the channel could not be created");

  // Connect now, not at the first call, and follow the state until it settles.
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  bool connect_requested = true;
  int reconnects = 0;
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return released_off_callback_threads(std::move(channel));
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return connect_error(transient_failure_reason(channel));
      case GRPC_CHANNEL_SHUTDOWN:
        return connect_error("the channel was shut down");
      case GRPC_CHANNEL_IDLE:
        // Idle again after connecting: the connection closed before it was ready.
        if (!connect_requested) {
          if (++reconnects > 2) return connect_error("the server closed the connection before it was ready");
          channel->GetState(/*try_to_connect=*/true);
        }
        break;
      case GRPC_CHANNEL_CONNECTING:
        break;
    }
    connect_requested = false;
    channel->WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME));
    state = channel->GetState(/*try_to_connect=*/false);
  }
}

Result<std::shared_ptr<grpc::Channel>> connect_flight_channel(std::string address,
                                                              const std::optional<FlightOptions>& options) {
  MORVEX_TRY(FlightEndpoint endpoint, create_flight_endpoint(std::move(address), options));
  return connect_flight_endpoint(endpoint);
}

}  // namespace morvex::client
