// TLS through the HTTP client against a local server with a self-signed certificate. The trusted
// certificates are found once per process, so each request runs in a child process (this same
// program, running only the disabled test HttpTlsChild.DISABLED_Request) with its own environment.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "http_test_server.h"

// Checks which server certificates the HTTP client accepts, by making real requests from child
// processes. The parent creates certificates with the openssl command, starts a `TestTlsServer`
// and runs its own binary with the URL, and sometimes SSL_CERT_FILE, in the environment. The child
// sends one request and prints a line starting with "outcome: ", which `request_in_child` cuts out
// of the captured output. The parent compares that line and also the server's request count, which
// shows whether any HTTP request got through.
extern char** environ;

namespace morvex::client {
namespace {

using namespace std::chrono_literals;

// Removed by `clean_environment` and added again by `request_in_child`, so the child sees exactly
// one value.
constexpr const char* kChildUrl = "MORVEX_TLS_CHILD_URL";

// An `exit_code` of -1 means that the program did not start or did not exit normally, for example
// because a signal ended it.
struct Run {
  int exit_code = -1;
  std::string output;
};

// Runs `argv` with `env` (NAME=value entries), its standard output captured, for at most 60 s.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, vars;
  // The arrays point into the caller's strings without copying, so `argv` and `env` must stay
  // unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on standard
  // output does not inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Searches PATH for a bare name such as "openssl"; a name with a slash is used as it is.
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end, the read below would never see end of file and the loop
  // would run to the deadline.
  close(out[1]);
  Run result;
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    // Waits at most 1 s at a time, so the deadline is checked even when the child prints nothing.
    if (poll(&fd, 1, 1000) <= 0) continue;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  // Must come before the wait, which would otherwise block on a child that hangs.
  if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The environment of this process without the variables that decide trust or proxies.
std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    // The substring test covers names such as http_proxy, HTTPS_PROXY and no_proxy.
    bool drop = name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" || name == kChildUrl ||
                name.find("proxy") != std::string_view::npos || name.find("PROXY") != std::string_view::npos;
    if (!drop) env.emplace_back(text);
  }
  return env;
}

class TlsFiles {
 public:
  TlsFiles() {
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char pattern[] = "/tmp/morvex-http-tls-XXXXXX";
    if (mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  ~TlsFiles() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // A self-signed certificate for `names` (subjectAltName entries) and its key.
  bool make(const std::string& stem, const std::string& names) {
    // "-nodes" leaves the key unencrypted, so the server can load it without a passphrase.
    Run made = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=morvex test", "-addext", "subjectAltName=" + names, "-keyout", key(stem), "-out", cert(stem)},
                   clean_environment());
    return made.exit_code == 0;
  }
  std::string cert(const std::string& stem) const { return dir_ + "/" + stem + ".crt"; }
  std::string key(const std::string& stem) const { return dir_ + "/" + stem + ".key"; }
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

// The outcome line of one request made by a child process.
std::string request_in_child(const std::string& url, std::optional<std::string> cert_file) {
  std::vector<std::string> env = clean_environment();
  env.push_back(std::string(kChildUrl) + "=" + url);
  if (cert_file) env.push_back("SSL_CERT_FILE=" + *cert_file);
  Run child =
      run({"/proc/self/exe", "--gtest_filter=HttpTlsChild.DISABLED_Request", "--gtest_also_run_disabled_tests"}, env);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  size_t at = child.output.find("outcome: ");
  if (at == std::string::npos) return "no outcome";
  // The marker has 9 characters. With it at 40 and the newline at 59, the result is the 10
  // characters from 49: "status 204".
  return child.output.substr(at + 9, child.output.find('\n', at) - at - 9);
}

TEST(HttpTls, TrustFollowsSslCertFile) {
  TlsFiles files;
  ASSERT_TRUE(files.ok());
  if (!files.make("local", "IP:127.0.0.1,DNS:localhost") || !files.make("other", "DNS:other.example")) {
    GTEST_SKIP() << "the openssl command could not make a certificate";
  }
  testing::TestTlsServer server(files.cert("local"), files.key("local"));
  ASSERT_TRUE(server.ok());
  const std::string url = server.url("/api/v3/write_lp?db=x");
  const std::string unknown_issuer = "failure " + std::to_string(CURLE_PEER_FAILED_VERIFICATION);

  EXPECT_EQ(request_in_child(url, std::nullopt), unknown_issuer);
  // The client gave up during the handshake, so no request reached the server.
  EXPECT_EQ(server.requests(), 0);
  // A self-signed certificate is its own issuer, so naming that same file as the trusted set is
  // enough.
  EXPECT_EQ(request_in_child(url, files.cert("local")), "status 204");
  EXPECT_EQ(server.requests(), 1);

  // A trusted certificate that names another host is refused.
  testing::TestTlsServer other(files.cert("other"), files.key("other"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(request_in_child(other.url("/"), files.cert("other")), unknown_issuer);
  EXPECT_EQ(other.requests(), 0);
}

// Runs only as the child of the test above.
TEST(HttpTlsChild, DISABLED_Request) {
  const char* url = std::getenv(kChildUrl);
  ASSERT_NE(url, nullptr);
  auto client = HttpWriteClient::create("secret");
  ASSERT_TRUE(client.ok());
  // Shared with the callback, so the promise still exists if an answer comes after the wait below
  // has given up.
  auto done = std::make_shared<std::promise<HttpOutcome>>();
  auto future = done->get_future();
  (*client)->send(HttpRequest{"POST", url, {}, "m f=1i 1"}, [done](HttpOutcome o) { done->set_value(std::move(o)); });
  // Shorter than the 60 s the parent allows, so a stuck request fails here with a message instead
  // of being killed.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  HttpOutcome outcome = future.get();
  if (outcome.ok()) {
    // The parent matches this text exactly, up to the newline, so both sides must change together.
    printf("outcome: status %d\n", outcome->status);
  } else {
    printf("outcome: failure %d\n", outcome.error().curl_code);
    printf("detail: %s\n", outcome.error().detail.c_str());
  }
  fflush(stdout);
}

}  // namespace
}  // namespace morvex::client
