/*
 * Checks the HTTP write client through its public functions, mostly against HTTP servers in the
 * test process. make_client builds a client, post builds a request, and send_and_wait or send_all
 * turn the completion callback into a result to wait for, which the tests compare with what the
 * server recorded. Two things are shared between tests: the process environment, cleared of proxy
 * variables beforehand, and the one I/O thread of the clients, which the thread-count tests allow
 * for. A client reads its proxies when it is built, so variables must be set before make_client.
 */
#include "client/http_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/http_environment.h"
#include "http_test_server.h"

namespace morvex::client {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestHttpServer;

// REQUEST_METHOD is listed because its mere presence makes the client ignore the proxy variables,
// as the proxy tests below check.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",   "ALL_PROXY",
                                           "all_proxy",  "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};

// Proxies of the machine running the tests must not reach the clients built here.
const bool kEnvironmentCleared = [] {
  // Runs during the initialization of namespace-scope objects, before the tests build their
  // clients. The list is constexpr and therefore ready by then.
  for (const char* name : kProxyVariables) unsetenv(name);
  return true;
}();

// Sets (or, with nullopt, unsets) variables for one scope and restores them after it.
class ScopedEnv {
 public:
  using Changes = std::vector<std::pair<const char*, std::optional<std::string>>>;
  explicit ScopedEnv(const Changes& changes) {
    for (const auto& [name, value] : changes) {
      // The old value must be read before apply overwrites it.
      saved_.emplace_back(name, process_env(name));
      apply(name, value);
    }
  }
  ~ScopedEnv() {
    // Goes backwards so that a name listed twice gets its first value back. If A is 1 and is
    // changed to 2 and then to 3, the saved values are 1 and 2; undoing sets 2 first and 1 last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }
  // A copy would restore the variables a second time, perhaps over a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // The names are owned copies. A nullopt value makes the destructor unset the name instead of
  // leaving it set but empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reports a failed build with EXPECT, because ASSERT works only in functions returning void, and
// then returns null. A test that checks creation itself calls HttpWriteClient::create directly.
std::shared_ptr<HttpWriteClient> make_client(std::string_view token = "secret") {
  auto client = HttpWriteClient::create(token);
  EXPECT_TRUE(client.ok());
  return client.ok() ? std::move(client).value() : nullptr;
}

HttpRequest post(std::string url, std::string body = "m f=1i 1", HttpHeaders headers = {}) {
  return HttpRequest{"POST", std::move(url), std::move(headers), std::move(body)};
}

// Sends `request` and waits (bounded) for its outcome.
HttpOutcome send_and_wait(HttpWriteClient& client, HttpRequest request) {
  // The callback shares ownership of the promise. If the wait below times out and this function
  // returns, a late callback still finds a live promise.
  auto done = std::make_shared<std::promise<HttpOutcome>>();
  auto outcome = done->get_future();
  client.send(std::move(request), [done](HttpOutcome o) { done->set_value(std::move(o)); });
  if (outcome.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "no outcome within 30 s";
    // No curl code is negative, so a timeout cannot pass for a failure that a test expects.
    return HttpFailure{-1, std::nullopt, "timed out"};
  }
  return outcome.get();
}

// Sends all of `requests` at once and waits (bounded) for every outcome, in order.
std::vector<HttpOutcome> send_all(HttpWriteClient& client, std::vector<HttpRequest> requests) {
  std::vector<std::future<HttpOutcome>> futures;
  for (auto& request : requests) {
    auto done = std::make_shared<std::promise<HttpOutcome>>();
    futures.push_back(done->get_future());
    client.send(std::move(request), [done](HttpOutcome o) { done->set_value(std::move(o)); });
  }
  std::vector<HttpOutcome> outcomes;
  // One deadline covers the whole batch: 60 s in total, not per request.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (auto& future : futures) {
    if (future.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "not every outcome within 60 s";
      // The made-up failure keeps the outcomes aligned with the requests, so that index i still
      // belongs to request i.
      outcomes.emplace_back(HttpFailure{-1, std::nullopt, "timed out"});
      continue;
    }
    outcomes.push_back(future.get());
  }
  return outcomes;
}

// Turns a failure into -1, which is no HTTP status, so one EXPECT_EQ checks both that a response
// came and which one.
int status_of(const HttpOutcome& outcome) { return outcome.ok() ? outcome->status : -1; }

// Linux lists one directory per thread under /proc/self/task; entries starting with a dot are "."
// and "..". The count covers the whole process, so threads of the test servers are in it too, and
// it is 0 if the directory cannot be opened.
size_t thread_count() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// A port on which nothing listens: bound once, then released.
int free_port() {
  int port = 0;
  int fd = testing::listen_on_loopback(&port);
  close(fd);
  return port;
}

// Bytes from 0x80 up are accepted without a check for valid UTF-8, as the pair FF 80 shows. The
// refused samples are control bytes below 0x20 and 0x7F; tab is the exception.
TEST(HttpHeaderRules, ValuesRefuseControlBytesButTab) {
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("Token a\tb"));
  EXPECT_TRUE(is_valid_header_value("Token gr\xC3\xBC\xC3\x9F \xFF\x80"));
  EXPECT_TRUE(is_valid_header_value("text/plain; charset=utf-8 ~!"));
  for (char bad : {'\0', '\x01', '\x08', '\n', '\r', '\x1F', '\x7F'}) {
    std::string value = "Token a";
    // Appended as a char, so that '\0' becomes part of the value; inside a literal it would end
    // the string.
    value += bad;
    EXPECT_FALSE(is_valid_header_value(value)) << "byte " << int(bad);
  }
}

// The accepted punctuation is what HTTP allows in a token beside letters and digits. Separators,
// blanks, bytes outside ASCII and the empty name are refused.
TEST(HttpHeaderRules, NamesAreTokens) {
  for (const char* good : {"content-type", "X-Custom_1", "!#$%&'*+-.^_`|~", "a"}) {
    EXPECT_TRUE(is_valid_header_name(good)) << good;
  }
  for (const char* bad : {"", "has space", "colon:", "quote\"", "paren(", "slash/", "caf\xC3\xA9", "tab\t"}) {
    EXPECT_FALSE(is_valid_header_name(bad)) << bad;
  }
}

// Both old spellings are removed and the new entry goes to the end, so three entries become two
// and "x-one" moves to the front.
TEST(HttpRequestHeaders, SetHeaderReplacesEveryCaseOfTheName) {
  HttpRequest request;
  request.headers = {{"Authorization", "Basic a"}, {"x-one", "1"}, {"AUTHORIZATION", "Basic b"}};
  request.set_header("authorization", "Token c");
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "x-one");
  EXPECT_EQ(request.headers[1].name, "authorization");
  EXPECT_EQ(request.headers[1].value, "Token c");
}

// The tests of the sent requests build on these three defaults. An empty token still gives the
// value "Token " with its trailing blank, not a missing header, and bytes outside ASCII are kept
// as they are.
TEST(HttpWriteClientBuild, DefaultHeadersInOrder) {
  for (const auto& [token, expected] :
       std::vector<std::pair<std::string, std::string>>{{"secret", "Token secret"},
                                                        {"", "Token "},
                                                        {"a\tb", "Token a\tb"},
                                                        {"gr\xC3\xBC\xC3\x9F", "Token gr\xC3\xBC\xC3\x9F"}}) {
    auto client = make_client(token);
    ASSERT_TRUE(client);
    const HttpHeaders& headers = client->default_headers();
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name, "accept");
    EXPECT_EQ(headers[0].value, "*/*");
    EXPECT_EQ(headers[1].name, "authorization");
    EXPECT_EQ(headers[1].value, expected);
    EXPECT_EQ(headers[2].name, "content-type");
    EXPECT_EQ(headers[2].value, "text/plain; charset=utf-8");
  }
}

TEST(HttpWriteClientBuild, TokenWithControlBytesFailsWithoutShowingIt) {
  // The explicit length 7 keeps the bytes after the NUL, which a plain C string would lose.
  for (std::string token : {std::string("sec\nret"), std::string("sec\rret"), std::string("sec\0ret", 7),
                            std::string("sec\x7Fret"), std::string("sec\x01ret")}) {
    auto client = HttpWriteClient::create(token);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().status, binding::BindingStatus::GenericFailure);
    EXPECT_NE(client.error().reason.find("token"), std::string::npos) << client.error().reason;
    // Neither half of the token may show up in the message. This also bars words that contain
    // them, such as "secret" or "return", from the wording of the reason.
    EXPECT_EQ(client.error().reason.find("sec"), std::string::npos) << client.error().reason;
    EXPECT_EQ(client.error().reason.find("ret"), std::string::npos) << client.error().reason;
  }
}

TEST(HttpWriteClientSend, DefaultHeadersFillInWhatTheRequestLacks) {
  TestHttpServer server;
  auto client = make_client("secret");
  // The request's own names win in any letter case and go out in lower case.
  auto outcome = send_and_wait(*client, post(server.url("/api/v3/write_lp?db=x"), "m f=1i 1",
                                             {{"Content-Type", "application/json"}, {"X-Trace", "abc"}}));
  EXPECT_EQ(status_of(outcome), 204);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v3/write_lp?db=x");
  // Exactly one value shows that the default was replaced and not sent next to the request's own
  // header.
  EXPECT_EQ(request.values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(request.values("accept"), std::vector<std::string>{"*/*"});
  EXPECT_EQ(request.values("authorization"), std::vector<std::string>{"Token secret"});
  // Searched in the raw head, because the letter case of the names on the wire matters here. The
  // line breaks on both sides make the match cover a whole header line.
  EXPECT_NE(request.head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << request.head;
  EXPECT_NE(request.head.find("\r\nx-trace: abc\r\n"), std::string::npos) << request.head;
  EXPECT_NE(request.head.find("\r\nauthorization: Token secret\r\n"), std::string::npos) << request.head;
  // An HTTP library may add such headers by itself; libcurl, for one, can add "Expect:
  // 100-continue" to larger uploads. None of them may reach the server.
  for (const char* absent : {"expect", "user-agent", "accept-encoding", "transfer-encoding"}) {
    EXPECT_FALSE(request.header(absent)) << absent;
  }

  // A request that names "authorization" itself replaces the token.
  EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/"), "", {{"AUTHORIZATION", "Basic dTpw"}}))), 204);
  requests = server.requests();
  // The server's list grows over its lifetime, so the second request is at index 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].values("authorization"), std::vector<std::string>{"Basic dTpw"});
  EXPECT_EQ(requests[1].values("content-type"), std::vector<std::string>{"text/plain; charset=utf-8"});
}

// The patterns include the line breaks on both sides, so an extra or missing byte in the value
// fails the test. For the empty token this means that the blank after "Token" must arrive.
TEST(HttpWriteClientSend, TokenBytesGoOutUnchanged) {
  TestHttpServer server;
  for (const auto& [token, line] : std::vector<std::pair<std::string, std::string>>{
           {"", "\r\nauthorization: Token \r\n"},
           {"a\tb", "\r\nauthorization: Token a\tb\r\n"},
           {"gr\xC3\xBC\xC3\x9F", "\r\nauthorization: Token gr\xC3\xBC\xC3\x9F\r\n"}}) {
    auto client = make_client(token);
    EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/")))), 204);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().head.find(line), std::string::npos) << requests.back().head;
  }
}

TEST(HttpWriteClientSend, BodyArrivesByteForByte) {
  TestHttpServer server;
  auto client = make_client();
  std::string large(3 << 20, '\0');
  // The pattern runs through all 256 byte values before it repeats, because 31 is odd: 7, 38, 69
  // and so on. Lost or swapped bytes therefore show up, and NUL bytes and line breaks are
  // included.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + 7);
  // The second body is empty and must still announce a length of 0. The third mixes NUL, CR LF and
  // FF, with an explicit length because of the NUL.
  const std::vector<std::string> bodies = {"m f=1i 1\nm f=2i 2", "", std::string("a\0b\r\n\xFF", 6), large};
  for (const std::string& body : bodies) {
    EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/w"), body))), 204);
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(requests[i].body, bodies[i]) << "body " << i;
    EXPECT_EQ(requests[i].header("content-length"), std::to_string(bodies[i].size()));
    EXPECT_FALSE(requests[i].header("expect"));
  }
}

TEST(HttpWriteClientSend, StatusesPassThrough) {
  // Declared before the server, whose handler refers to them, so they are destroyed after it.
  int status = 0;
  std::mutex mutex;
  TestHttpServer server([&](const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // The path carries the wanted status: "/404" gives 404. A 204 must not have a body, hence the
    // case distinction below.
    status = std::stoi(request.target.substr(1));
    return Reply{status, {}, status == 204 ? "" : "{\"error\":\"body is discarded\"}"};
  });
  auto client = make_client();
  // Error statuses such as 404 or 503 count as outcomes with a response; only a transfer that
  // breaks down is a failure.
  for (int expected : {200, 201, 204, 400, 401, 403, 404, 500, 503}) {
    EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/" + std::to_string(expected))))), expected);
  }
  // All answers, bodies included, came over one connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpWriteClientSend, LargeResponseBodiesAreNotKept) {
  TestHttpServer server([](const RecordedRequest& request) {
    // The body is 4 MiB, more than the client is willing to read just to keep a connection. The
    // status must come through all the same, as a response and not as a failure.
    return request.target == "/large" ? Reply{400, {}, std::string(4 << 20, 'x')} : Reply{};
  });
  auto client = make_client();
  EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/large")))), 400);
  EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/")))), 204);
  // Draining stopped at its limit, which closed the first connection.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpWriteClientSend, FailuresBeforeAnyResponse) {
  auto client = make_client();
  auto refused = send_and_wait(*client, post("http://127.0.0.1:" + std::to_string(free_port()) + "/api/v3/write_lp"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().curl_code, CURLE_COULDNT_CONNECT);
  // Without a response there is no status to report.
  EXPECT_FALSE(refused.error().status);

  // Nothing is sent for a request that cannot be: no host, another scheme, a bad header.
  TestHttpServer server;
  std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    HttpRequest request;
    int code;
  };
  // The first two URLs lack a scheme, for which curl by default would guess one; the client has to
  // refuse them instead. The header value with CR LF would otherwise add a second header, and the
  // blank in "PO ST" would break the request line.
  std::vector<Case> cases;
  cases.push_back({post(host_port + "/api/v3/write_lp?db=x"), CURLE_UNSUPPORTED_PROTOCOL});
  cases.push_back(
      {post("localhost:" + std::to_string(server.port()) + "/api/v3/write_lp"), CURLE_UNSUPPORTED_PROTOCOL});
  cases.push_back({post("ftp://" + host_port + "/x"), CURLE_UNSUPPORTED_PROTOCOL});
  cases.push_back({post(server.url("/"), "", {{"x-bad", "a\r\nx-injected: 1"}}), CURLE_BAD_FUNCTION_ARGUMENT});
  cases.push_back({post(server.url("/"), "", {{"bad name", "1"}}), CURLE_BAD_FUNCTION_ARGUMENT});
  cases.push_back({HttpRequest{"PO ST", server.url("/"), {}, ""}, CURLE_BAD_FUNCTION_ARGUMENT});
  for (auto& [request, code] : cases) {
    // Kept for the messages, because the request is moved away in the next step.
    std::string url = request.url;
    auto outcome = send_and_wait(*client, std::move(request));
    ASSERT_FALSE(outcome.ok()) << url;
    EXPECT_EQ(outcome.error().curl_code, code) << url << ": " << outcome.error().detail;
  }
  // The checks come before connecting: the server has not even seen a connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpWriteClientSend, FailureCarriesTheStatusReceivedBeforeIt) {
  // The head arrives, then the connection ends before the announced body is complete.
  int fd_port = 0;
  int listener = testing::listen_on_loopback(&fd_port);
  std::thread peer([listener] {
    int fd = accept(listener, nullptr, nullptr);
    char buffer[4096];
    // The request is read before the socket is closed. Closing with unread bytes makes TCP reset
    // the connection, which can discard the answer on its way to the client.
    [[maybe_unused]] ssize_t got = read(fd, buffer, sizeof buffer);
    const char partial[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n";
    // The size leaves out the terminating NUL of the array.
    [[maybe_unused]] ssize_t sent = write(fd, partial, sizeof partial - 1);
    close(fd);
  });
  auto client = make_client();
  auto outcome = send_and_wait(*client, post("http://127.0.0.1:" + std::to_string(fd_port) + "/"));
  // The thread still uses the listener, so it is joined before the descriptor is closed.
  peer.join();
  close(listener);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().status, 401);
}

TEST(HttpWriteClientRedirects, FollowedUpToTenInARow) {
  TestHttpServer server([](const RecordedRequest& request) {
    // "/hop/N" sends to "/hop/N-1"; "/hop/0" answers; "/loop" sends to itself.
    if (request.target == "/loop") return Reply{302, {{"Location", "/loop"}}, "again"};
    int left = std::stoi(request.target.substr(5));
    if (left == 0) return Reply{204, {}, ""};
    return Reply{301, {{"Location", "/hop/" + std::to_string(left - 1)}}, ""};
  });
  auto client = make_client();
  EXPECT_EQ(status_of(send_and_wait(*client, HttpRequest{"GET", server.url("/hop/10"), {}, ""})), 204);
  // Ten redirects from "/hop/10" down to "/hop/0" make eleven requests, so a chain of exactly ten
  // is still allowed.
  EXPECT_EQ(server.requests().size(), 11u);

  auto looped = send_and_wait(*client, HttpRequest{"GET", server.url("/loop"), {}, ""});
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().curl_code, CURLE_TOO_MANY_REDIRECTS);
  // The failure carries the status of the last response, the redirect that was not followed.
  EXPECT_EQ(looped.error().status, 302);
  // The first request and ten redirects followed; the eleventh is refused.
  EXPECT_EQ(server.requests().size(), 22u);
}

TEST(HttpWriteClientRedirects, MethodBodyAndAuthorizationAcrossHops) {
  // Declared before the server whose handler refers to it, so it outlives that handler.
  TestHttpServer other;
  TestHttpServer server([&](const RecordedRequest& request) {
    if (request.target == "/307") return Reply{307, {{"Location", "/done"}}, ""};
    if (request.target == "/302") return Reply{302, {{"Location", "/done"}}, ""};
    if (request.target == "/303") return Reply{303, {{"Location", "/done"}}, ""};
    if (request.target == "/away") return Reply{308, {{"Location", other.url("/there")}}, ""};
    return Reply{204, {}, ""};
  });
  auto client = make_client("secret");
  struct Case {
    const char* path;
    const char* method;  // of the second hop
    bool body;
  };
  // 307 repeats the request as it was, while 302 and 303 turn a POST into a GET. The body then
  // goes, and the content type that described it must go too.
  for (const Case& c : {Case{"/307", "POST", true}, Case{"/302", "GET", false}, Case{"/303", "GET", false}}) {
    EXPECT_EQ(status_of(send_and_wait(*client, post(server.url(c.path), "m f=1i 1"))), 204) << c.path;
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    // The server's list covers the earlier cases as well; the last entry is the second hop of this
    // case.
    const RecordedRequest& second = requests.back();
    EXPECT_EQ(second.target, "/done");
    EXPECT_EQ(second.method, c.method) << c.path;
    EXPECT_EQ(second.body, c.body ? "m f=1i 1" : "") << c.path;
    EXPECT_EQ(second.header("content-type").has_value(), c.body) << c.path;
    EXPECT_EQ(second.header("authorization"), "Token secret") << c.path;  // same origin
  }
  // Another origin (another port) gets the body of a 308, but not the authorization.
  EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/away"), "m f=1i 1"))), 204);
  auto there = other.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].method, "POST");
  EXPECT_EQ(there[0].body, "m f=1i 1");
  // The token belongs to the first origin. A different port is enough to count as another origin,
  // even on the same host.
  EXPECT_FALSE(there[0].header("authorization"));
  EXPECT_EQ(there[0].header("content-type"), "text/plain; charset=utf-8");
}

TEST(HttpWriteClientPool, ConnectionsAreReusedAndKeptPerClient) {
  TestHttpServer server;
  auto client = make_client();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/")))), 204);
  // Sequential requests share one connection, because each is finished before the next starts.
  EXPECT_EQ(server.connections(), 1);

  // A burst opens one connection per request in flight. Answered one after the other, the
  // requests end while fewer and fewer are in flight; all connections stay in the pool all the
  // same, so a second burst opens none.
  server.hold_until(64, 3ms);
  std::vector<HttpRequest> burst;
  for (int i = 0; i < 64; ++i) burst.push_back(post(server.url("/")));
  for (auto& outcome : send_all(*client, std::move(burst))) EXPECT_EQ(status_of(outcome), 204);
  int after_burst = server.connections();
  // The connection left from the loop above is used again and 63 new ones are opened, which makes
  // 64.
  EXPECT_EQ(after_burst, 64);
  std::vector<HttpRequest> again;
  for (int i = 0; i < 64; ++i) again.push_back(post(server.url("/")));
  for (auto& outcome : send_all(*client, std::move(again))) EXPECT_EQ(status_of(outcome), 204);
  EXPECT_EQ(server.connections(), after_burst);

  // Another client has a pool of its own.
  auto second = make_client();
  EXPECT_EQ(status_of(send_and_wait(*second, post(server.url("/")))), 204);
  // The 65th connection comes from the second client, although 64 idle ones to the same server
  // exist in the first.
  EXPECT_EQ(server.connections(), after_burst + 1);
}

TEST(HttpWriteClientSend, ThousandsInFlightAtOnce) {
  constexpr size_t kRequests = 2000;
  TestHttpServer server;
  // Without the hold, early requests could finish before later ones start, and the number in
  // flight would stay far below 2000.
  server.hold_until(kRequests);  // no answer before every request has arrived
  auto client = make_client();
  std::vector<HttpRequest> requests;
  for (size_t i = 0; i < kRequests; ++i) requests.push_back(post(server.url("/"), "m f=" + std::to_string(i) + "i"));
  // Taken after the server has started, so that its threads are already counted. The I/O thread of
  // the clients may or may not run yet, depending on the tests before; this is why one more is
  // allowed.
  size_t threads_before = thread_count();
  auto outcomes = send_all(*client, std::move(requests));
  size_t ok = std::count_if(outcomes.begin(), outcomes.end(), [](const HttpOutcome& o) { return status_of(o) == 204; });
  EXPECT_EQ(ok, kRequests);
  EXPECT_EQ(server.requests().size(), kRequests);
  EXPECT_LE(thread_count(), threads_before + 1);  // at most the I/O thread itself
}

TEST(HttpWriteClientSend, FromManyThreads) {
  TestHttpServer server;
  auto client = make_client();
  std::atomic<int> ok{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      // The comparison gives 1 or 0, so ok counts the successful requests: 8 threads with 25 each
      // make 200. All threads share one client, which must accept send from several threads at
      // once.
      for (int i = 0; i < 25; ++i) ok += status_of(send_and_wait(*client, post(server.url("/")))) == 204;
    });
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(ok, 200);
}

TEST(HttpWriteClientLifetime, TwoHundredClientsLeaveTheThreadCountFlat) {
  TestHttpServer server;
  // Sent before counting, so that a thread started by the first request is not mistaken for
  // growth.
  EXPECT_EQ(status_of(send_and_wait(*make_client(), post(server.url("/")))), 204);  // the I/O thread runs
  size_t before = thread_count();
  for (int i = 0; i < 200; ++i) {
    auto client = make_client();
    EXPECT_EQ(status_of(send_and_wait(*client, post(server.url("/")))), 204);
  }
  // Equality shows that the clients share the I/O thread: one thread per client that stayed behind
  // would show up here.
  EXPECT_EQ(thread_count(), before);
  // One connection from the first client and one from each of the 200 others.
  EXPECT_EQ(server.connections(), 201);  // each client had its own pool
}

TEST(HttpWriteClientLifetime, RequestKeepsItsClient) {
  TestHttpServer server;
  server.hold_until(1);
  // If the end of the last handle dropped the request without calling back, the promise would stay
  // unset and the wait below would fail.
  auto done = std::make_shared<std::promise<HttpOutcome>>();
  auto outcome = done->get_future();
  {
    auto client = make_client();
    client->send(post(server.url("/")), [done](HttpOutcome o) { done->set_value(std::move(o)); });
  }  // the only outside handle is gone while the request is in flight
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(status_of(outcome.get()), 204);
}

TEST(HttpWriteClientLifetime, StopFailsWhatIsInFlightAndALaterRequestRestarts) {
  TestHttpServer server;
  server.hold_until(1000);  // never answers
  auto client = make_client();
  std::vector<std::future<HttpOutcome>> futures;
  for (int i = 0; i < 10; ++i) {
    auto done = std::make_shared<std::promise<HttpOutcome>>();
    futures.push_back(done->get_future());
    client->send(post(server.url("/")), [done](HttpOutcome o) { done->set_value(std::move(o)); });
  }
  // Wait until all ten are at the server, then stop.
  for (int i = 0; i < 300 && server.requests().size() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests().size(), 10u);
  size_t threads = thread_count();
  stop_http_io();
  // The second call finds nothing running and must return without harm.
  stop_http_io();
  // The thread has ended by the time stop_http_io returns, so the count drops by one at once.
  EXPECT_EQ(thread_count(), threads - 1);
  for (auto& future : futures) {
    // A wait of zero: the callbacks must have run before stop_http_io returned, not some time
    // later.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    auto outcome = future.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().curl_code, CURLE_ABORTED_BY_CALLBACK);
  }
  // A new server, because the first still holds back its answers. The client from before the stop
  // is used again, and its send must start the I/O thread anew.
  TestHttpServer fresh;
  EXPECT_EQ(status_of(send_and_wait(*client, post(fresh.url("/")))), 204);
}

TEST(HttpProxySelection, FromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::string http, https, no_proxy;
  };
  // Read together, the rows give the rules: the upper-case name wins over the lower-case one, an
  // empty value counts as unset, and ALL_PROXY serves only a scheme without a proxy of its own.
  // With REQUEST_METHOD set, all results are empty, no_proxy included.
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://up:1", "", ""},
      {{{"http_proxy", "http://low:1"}}, "http://low:1", "", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://low:1", "", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"https_proxy", "http://t:1"}}, "", "http://s:1", ""},
      {{{"https_proxy", "http://t:1"}}, "", "http://t:1", ""},
      {{{"ALL_PROXY", "socks5://a:1"}, {"HTTP_PROXY", "http://h:1"}}, "http://h:1", "socks5://a:1", ""},
      {{{"all_proxy", "socks5://b:1"}}, "socks5://b:1", "socks5://b:1", ""},
      {{{"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "a.example,10.0.0.0/8"}, {"no_proxy", "x"}},
       "http://h:1",
       "",
       "a.example,10.0.0.0/8"},
      {{{"no_proxy", "localhost"}}, "", "", "localhost"},
      {{{"HTTP_PROXY", "http://h:1"}, {"ALL_PROXY", "http://a:1"}, {"NO_PROXY", "x"}, {"REQUEST_METHOD", "GET"}},
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    // The lookup reads from the case's map, so the process environment stays untouched.
    auto proxies = HttpProxies::from_environment([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string label = ::testing::PrintToString(c.env);
    EXPECT_EQ(proxies.for_scheme("http"), c.http) << label;
    EXPECT_EQ(proxies.for_scheme("https"), c.https) << label;
    EXPECT_EQ(proxies.no_proxy, c.no_proxy) << label;
  }
}

TEST(HttpProxySelection, RequestsGoThroughTheProxyOfTheirScheme) {
  TestHttpServer proxy;   // answers for the origin: it sees the request in absolute form
  TestHttpServer origin;  // reached only directly
  const std::string url = origin.url("/api/v3/write_lp?db=x");
  struct Case {
    const char* label;
    ScopedEnv::Changes env;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.origin()}}, true},
      {"http_proxy", {{"http_proxy", proxy.origin()}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.origin()}}, true},
      {"HTTPS_PROXY only", {{"HTTPS_PROXY", proxy.origin()}}, false},
      {"NO_PROXY", {{"HTTP_PROXY", proxy.origin()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy", {{"HTTP_PROXY", proxy.origin()}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {"REQUEST_METHOD", {{"HTTP_PROXY", proxy.origin()}, {"REQUEST_METHOD", "POST"}}, false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<HttpWriteClient> client;
    {
      ScopedEnv env(c.env);
      client = make_client();
    }  // read when the client is built: restoring the environment changes nothing
    // Both servers serve all cases, so the counts are compared with those from before the request.
    // Checking both also rules out a request that goes both ways.
    size_t proxied = proxy.requests().size();
    size_t direct = origin.requests().size();
    EXPECT_EQ(status_of(send_and_wait(*client, post(url))), 204) << c.label;
    EXPECT_EQ(proxy.requests().size(), proxied + (c.via_proxy ? 1 : 0)) << c.label;
    EXPECT_EQ(origin.requests().size(), direct + (c.via_proxy ? 0 : 1)) << c.label;
    if (c.via_proxy) {
      // A plain "http" request reaches a proxy with the full URL as its target, where an origin
      // server would see only path and query.
      EXPECT_EQ(proxy.requests().back().target, url) << c.label;
      EXPECT_EQ(proxy.requests().back().header("authorization"), "Token secret");
    }
  }
}

TEST(HttpProxySelection, EachHopTakesTheProxyOfItsScheme) {
  // The refusal ends the attempt before TLS starts, so the test needs no certificate and nothing
  // has to listen on port 1.
  TestHttpServer proxy([](const RecordedRequest&) { return Reply{403, {}, ""}; });  // refuses tunnels
  TestHttpServer origin([](const RecordedRequest&) { return Reply{307, {{"Location", "https://127.0.0.1:1/x"}}, ""}; });
  std::shared_ptr<HttpWriteClient> client;
  {
    ScopedEnv env({{"HTTPS_PROXY", proxy.origin()}});
    client = make_client();
  }
  // "https" goes through a tunnel of the proxy.
  auto outcome = send_and_wait(*client, post("https://127.0.0.1:1/api/v3/write_lp"));
  ASSERT_FALSE(outcome.ok());
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // CONNECT names only host and port. The path and the headers of the write would travel inside
  // the tunnel, which is not opened here.
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "127.0.0.1:1");

  // An "http" request goes direct, and its redirect to "https" through the proxy.
  outcome = send_and_wait(*client, post(origin.url("/api/v3/write_lp")));
  ASSERT_FALSE(outcome.ok());
  // The first hop went direct, since only HTTPS_PROXY was set. The second CONNECT at the proxy
  // shows that the choice is made again for the redirect's scheme, not carried over from the first
  // hop.
  EXPECT_EQ(origin.requests().size(), 1u);
  requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "CONNECT");
}

TEST(HttpTrust, CaLocationsFromTheEnvironmentOrTheSystem) {
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  // Lookup functions take the place of the real environment, so the result does not depend on
  // variables set on the machine.
  auto given = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "SSL_CERT_FILE") return "/tmp/my.pem";
    if (std::string_view(name) == "SSL_CERT_DIR") return "/tmp/my-certs";
    return std::nullopt;
  };
  CaLocations from_env = find_ca_locations(given);
  EXPECT_EQ(from_env.file, "/tmp/my.pem");
  EXPECT_EQ(from_env.dir, "/tmp/my-certs");
  CaLocations system = find_ca_locations(none);
  // The system paths are checked only where this bundle exists and is readable. Elsewhere the test
  // asserts nothing about the result without variables.
  if (access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0) {
    EXPECT_EQ(system.file, "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(system.dir, "/etc/ssl/certs");
  }
}

}  // namespace
}  // namespace morvex::client
