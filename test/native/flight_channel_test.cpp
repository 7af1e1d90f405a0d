// The Flight channel: keep-alive table, address forms, channel settings, the built-in roots, and
// connecting to servers in this process.
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/channel.h"
#include "flight_test_server.h"

namespace morvex::client {
namespace {

using test::FlightTestServer;
using test::PingCountingRelay;

TEST(FlightOptions, KeepAliveTable) {
  struct Case {
    std::optional<FlightOptions> options;
    uint32_t interval, timeout;
    int interval_ms, timeout_ms;
  };
  const Case cases[] = {
      {std::nullopt, 5, 20, 5000, 20000},         // no FlightOptions: the defaults
      {FlightOptions{}, 0, 0, INT_MAX, INT_MAX},  // members left out count as 0 s
      {FlightOptions{10, std::nullopt}, 10, 0, 10000, INT_MAX},
      {FlightOptions{std::nullopt, 7}, 0, 7, INT_MAX, 7000},
      {FlightOptions{0, 0}, 0, 0, INT_MAX, INT_MAX},
      {FlightOptions{UINT32_MAX, 2147483}, UINT32_MAX, 2147483, INT_MAX, 2147483000},
  };
  for (const Case& c : cases) {
    auto endpoint = create_flight_endpoint("http://127.0.0.1:1", c.options);
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(endpoint->keep_alive.interval, c.interval);
    EXPECT_EQ(endpoint->keep_alive.timeout, c.timeout);
    EXPECT_EQ(endpoint->keep_alive_time_ms, c.interval_ms);
    EXPECT_EQ(endpoint->keep_alive_timeout_ms, c.timeout_ms);
  }
}

TEST(FlightEndpoint, AddressForms) {
  struct Case {
    const char* address;
    const char* target;
    const char* authority;
    bool tls;
    const char* server_name;
    const char* scheme;
  };
  const Case cases[] = {
      {"http://localhost:8086", "dns:///localhost:8086", "localhost:8086", false, "localhost", "http"},
      {"https://db.example.com", "dns:///db.example.com:443", "db.example.com", true, "db.example.com", "https"},
      {"http://db.example.com", "dns:///db.example.com:80", "db.example.com", false, "db.example.com", "http"},
      {"HTTPS://Db.Example.com:9443/base/path?x=1#top", "dns:///Db.Example.com:9443", "Db.Example.com:9443", true,
       "Db.Example.com", "https"},
      {"http://127.0.0.1:1234/api/v3", "ipv4:127.0.0.1:1234", "127.0.0.1:1234", false, "127.0.0.1", "http"},
      {"https://[::1]:8443", "ipv6:[::1]:8443", "[::1]:8443", true, "::1", "https"},
      {"http://[2001:db8::7]", "ipv6:[2001:db8::7]:80", "[2001:db8::7]", false, "2001:db8::7", "http"},
      {"grpc+tcp://flight:31337", "dns:///flight:31337", "flight:31337", false, "flight", "grpc+tcp"},
      {"http://user:secret@host:81", "dns:///host:81", "host:81", false, "host", "http"},
      {"http://host:", "dns:///host:80", "host", false, "host", "http"},
      {"http://a-b_c.~d%41!$&'()*+,;=:82", "dns:///a-b_c.~d%41!$&'()*+,;=:82", "a-b_c.~d%41!$&'()*+,;=:82", false,
       "a-b_c.~d%41!$&'()*+,;=", "http"},
      // An authority alone parses; connecting it fails for the missing scheme.
      {"localhost:8086", "dns:///localhost:8086", "localhost:8086", false, "localhost", ""},
      {"[::1]:9000", "ipv6:[::1]:9000", "[::1]:9000", false, "::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto endpoint = create_flight_endpoint(c.address, std::nullopt);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().reason;
    EXPECT_EQ(endpoint->target, c.target);
    EXPECT_EQ(endpoint->authority, c.authority);
    EXPECT_EQ(endpoint->tls, c.tls);
    EXPECT_EQ(endpoint->server_name, c.server_name);
    EXPECT_EQ(endpoint->address.scheme, c.scheme);
  }
}

TEST(FlightEndpoint, AddressFailures) {
  struct Case {
    const char* address;
    const char* message;
  };
  const Case cases[] = {
      {"", "invalid server address: the address is empty"},
      {"http://", "invalid server address: the address has no host"},
      {"http://:8080", "invalid server address: the address has no host"},
      {"http:///path", "invalid server address: the address has no host"},
      {"unix:///tmp/flight.sock", "invalid server address: the address has no host"},
      {"https://user@:443/", "invalid server address: the address has no host"},
      {"/path/only", "an address without \"scheme://\" must be a host and port alone"},
      {"localhost:8086/path", "an address without \"scheme://\" must be a host and port alone"},
      {"ht tp://host", "the scheme before \"://\" must start with a letter"},
      {"1http://host", "the scheme before \"://\" must start with a letter"},
      {"http://exa mple:80", "the host holds a character that a host name may not hold"},
      {"http://h\xc3\xa9llo", "the host holds a character that a host name may not hold"},
      {"http://host%2", "the host holds a character that a host name may not hold"},
      {"http://host/pa th", "the path holds a character that a URI may not hold"},
      {"http://us er@host", "the user information holds a character"},
      {"http://host:65536", "the port is not a number from 0 to 65535"},
      {"http://host:8o", "the port is not a number from 0 to 65535"},
      {"http://host:000008080", "the port is not a number from 0 to 65535"},
      {"http://[::1:80", "the \"[\" of an IPv6 host is not closed"},
      {"http://[::1]x", "only a port may follow the \"]\" of an IPv6 host"},
      {"http://[zz::1]:80", "the IPv6 address in brackets is not valid"},
      {"http://[]:80", "the IPv6 address in brackets is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto endpoint = create_flight_endpoint(c.address, std::nullopt);
    ASSERT_FALSE(endpoint.ok());
    EXPECT_EQ(endpoint.error().status, binding::BindingStatus::GenericFailure);
    EXPECT_NE(endpoint.error().reason.find(c.message), std::string::npos) << endpoint.error().reason;
  }
}

TEST(FlightEndpoint, ChannelSettings) {
  auto endpoint = create_flight_endpoint("https://db.example.com:8443/ignored", FlightOptions{30, 10});
  ASSERT_TRUE(endpoint.ok());
  std::map<std::string, std::variant<int, std::string>> args;
  for (const ChannelArg& arg : endpoint->channel_args) {
    EXPECT_TRUE(args.emplace(arg.key, arg.value).second) << "set twice: " << arg.key;
  }
  const std::pair<const char*, std::variant<int, std::string>> expected[] = {
      {GRPC_ARG_KEEPALIVE_TIME_MS, 30000},
      {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000},
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1},
      {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
      {GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 4194304},
      {GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1},
      {GRPC_COMPRESSION_CHANNEL_DEFAULT_ALGORITHM, 0},
      {GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1},
      {GRPC_ARG_ENABLE_HTTP_PROXY, 0},
      {GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1},
      {GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, INT_MAX},
      {GRPC_ARG_DEFAULT_AUTHORITY, std::string("db.example.com:8443")},
      {GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, std::string("db.example.com")},
  };
  for (const auto& [key, value] : expected) {
    ASSERT_TRUE(args.count(key)) << key;
    EXPECT_EQ(args[key], value) << key;
  }
  // Plain HTTP/2 gets no TLS server name.
  auto plain = create_flight_endpoint("http://db.example.com", std::nullopt);
  ASSERT_TRUE(plain.ok());
  for (const ChannelArg& arg : plain->channel_args) EXPECT_NE(arg.key, GRPC_SSL_TARGET_NAME_OVERRIDE_ARG);
}

size_t count_certificates(std::string_view pem, bool* all_ca) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t count = 0;
  *all_ca = true;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    if (X509_check_ca(cert) == 0) *all_ca = false;
    X509_free(cert);
  }
  BIO_free(bio);
  return count;
}

TEST(FlightRoots, EmbeddedBundleHoldsDebiansMozillaSet) {
  std::string_view pem = flight_root_certificates();
  bool all_ca = false;
  size_t count = count_certificates(pem, &all_ca);
  EXPECT_GT(count, 100u);
  EXPECT_TRUE(all_ca);

  // The embedded text is certs/roots.pem unchanged.
  std::ifstream file(std::string(MORVEX_SOURCE_DIR) + "/certs/roots.pem", std::ios::binary);
  std::stringstream source;
  source << file.rdbuf();
  EXPECT_EQ(source.str(), pem);

  // Every certificate follows its file name, and the header states how many were taken. (The
  // machine's own ca-certificates may be newer; the bundle is what the repository holds.)
  size_t names = 0;
  for (size_t at = pem.find("\n# "); at != std::string_view::npos; at = pem.find("\n# ", at + 1)) {
    size_t end = pem.find('\n', at + 1);
    names += pem.substr(at, end - at).ends_with(".crt");
  }
  EXPECT_EQ(count, names);
  EXPECT_NE(pem.find(", " + std::to_string(count) + " certificates,"), std::string_view::npos);
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string cause_of(const binding::BindingError& error) { return error.cause ? error.cause->reason : ""; }

TEST(FlightConnect, ConnectsOverPlainHttp2) {
  FlightTestServer server;
  std::string port = std::to_string(server.port());
  for (std::string address :
       {"http://127.0.0.1:" + port, "http://localhost:" + port + "/base/path?q=1", "grpc://localhost:" + port}) {
    SCOPED_TRACE(address);
    auto channel = connect_flight_channel(address, std::nullopt);
    ASSERT_TRUE(channel.ok()) << channel.error().describe() << " / " << cause_of(channel.error());
    EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_READY);
  }
}

TEST(FlightConnect, RefusedPortFailsAtOnce) {
  auto channel = connect_flight_channel("http://127.0.0.1:" + std::to_string(closed_port()), std::nullopt);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().status, binding::BindingStatus::GenericFailure);
  EXPECT_EQ(channel.error().reason, "error connecting");
  EXPECT_NE(cause_of(channel.error()).find("Connection refused"), std::string::npos) << cause_of(channel.error());
}

TEST(FlightConnect, AddressWithoutSchemeCannotConnect) {
  FlightTestServer server;
  auto channel = connect_flight_channel("127.0.0.1:" + std::to_string(server.port()), std::nullopt);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().reason, "error connecting");
  EXPECT_NE(cause_of(channel.error()).find("the scheme is missing"), std::string::npos);
  EXPECT_TRUE(server.calls().empty());
}

TEST(FlightConnect, AddressFailureIsNoConnectionFailure) {
  auto channel = connect_flight_channel("http://:80", std::nullopt);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().reason, "invalid server address: the address has no host");
}

// Sets environment variables for the length of a test.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FlightConnect, IgnoresProxyVariables) {
  FlightTestServer server;
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "grpc_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"}) {
    env.set(name, proxy);
  }
  auto channel = connect_flight_channel("http://127.0.0.1:" + std::to_string(server.port()), std::nullopt);
  EXPECT_TRUE(channel.ok()) << cause_of(channel.error());
}

TEST(FlightConnect, TlsTrustsOnlyTheBuiltInRoots) {
  auto cert = test::make_self_signed_certificate();
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({cert.private_key, cert.certificate});
  FlightTestServer tls_server(grpc::SslServerCredentials(tls));
  std::string port = std::to_string(tls_server.port());

  // The server itself is sound: a channel that trusts its certificate connects.
  {
    grpc::SslCredentialsOptions trusting;
    trusting.pem_root_certs = cert.certificate;
    auto channel = grpc::CreateChannel("localhost:" + port, grpc::SslCredentials(trusting));
    EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  }

  // Every place where OpenSSL or gRPC would look for trusted certificates names this one.
  std::string dir = testing::TempDir() + "flight-roots-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string file = dir + "/self-signed.pem";
  std::ofstream(file) << cert.certificate;
  ScopedEnv env;
  env.set("SSL_CERT_FILE", file);
  env.set("SSL_CERT_DIR", dir);
  env.set("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", file);

  for (std::string address : {"https://localhost:" + port, "https://127.0.0.1:" + port}) {
    SCOPED_TRACE(address);
    auto channel = connect_flight_channel(address, std::nullopt);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().reason, "error connecting");
    std::string cause = cause_of(channel.error());
    std::transform(cause.begin(), cause.end(), cause.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(cause.find("certificate verify failed"), std::string::npos) << cause;
  }
  // "http" speaks plain HTTP/2, which the TLS server refuses; "https" to a plain server fails too.
  EXPECT_FALSE(connect_flight_channel("http://localhost:" + port, std::nullopt).ok());
  FlightTestServer plain_server;
  EXPECT_FALSE(connect_flight_channel("https://localhost:" + std::to_string(plain_server.port()), std::nullopt).ok());
  std::filesystem::remove_all(dir);
}

TEST(FlightConnect, ReleasingTheChannelClosesItsConnection) {
  FlightTestServer server;
  PingCountingRelay relay(server.port());
  {
    auto channel = connect_flight_channel("http://127.0.0.1:" + std::to_string(relay.port()), std::nullopt);
    ASSERT_TRUE(channel.ok());
  }
  EXPECT_TRUE(FlightTestServer::wait_until([&] { return relay.client_closed(); }));
}

TEST(FlightConnect, KeepAlivePingsWhileIdle) {
  FlightTestServer server;
  // Interval 1 s: pings on an idle connection without calls, more than gRPC's default limit of two
  // pings without data in between.
  PingCountingRelay pinging(server.port());
  // Interval 0 s: no pings at all.
  PingCountingRelay quiet(server.port());
  auto a = connect_flight_channel("http://127.0.0.1:" + std::to_string(pinging.port()), FlightOptions{1, 20});
  auto b = connect_flight_channel("http://127.0.0.1:" + std::to_string(quiet.port()), FlightOptions{});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(FlightTestServer::wait_until([&] { return pinging.pings() >= 3; }, std::chrono::seconds(10)))
      << pinging.pings();
  EXPECT_EQ(quiet.pings(), 0);
  EXPECT_EQ((*a)->GetState(false), GRPC_CHANNEL_READY);
}

TEST(FlightConnect, UnansweredPingClosesTheConnection) {
  FlightTestServer server;
  PingCountingRelay timed(server.port(), /*swallow_pings=*/true);
  PingCountingRelay untimed(server.port(), /*swallow_pings=*/true);
  auto a = connect_flight_channel("http://127.0.0.1:" + std::to_string(timed.port()), FlightOptions{1, 1});
  // A time-out of 0 s: pings go out, and the connection stays however long their answer takes.
  auto b = connect_flight_channel("http://127.0.0.1:" + std::to_string(untimed.port()), FlightOptions{1, 0});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(FlightTestServer::wait_until([&] { return timed.client_closed(); }, std::chrono::seconds(10)));
  EXPECT_GE(untimed.pings(), 1);
  EXPECT_FALSE(untimed.client_closed());
  EXPECT_EQ((*b)->GetState(false), GRPC_CHANNEL_READY);
}

}  // namespace
}  // namespace morvex::client
