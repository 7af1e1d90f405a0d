// Test peers of the Flight channel and client: a gRPC server in the test process (C++ generic
// callback service on 127.0.0.1, port 0) that answers DoGet by the ticket's words, a relay that
// counts the HTTP/2 PING frames a client sends, and a self-signed certificate.
#pragma once

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvex::test {

// Writes the low 7 bits first and sets the high bit on a byte that has a successor. 300 becomes AC
// 02: its low 7 bits are 2C, AC with the high bit, and 300 >> 7 leaves 2. Zero still yields one
// byte, because the last push_back lies outside the loop.
inline void append_varint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// A length-delimited protobuf field.
inline std::string bytes_field(uint32_t field, std::string_view value) {
  std::string out;
  // The tag is the field number shifted left by 3, with wire type 2 in the low bits. Field 1000
  // gives 8002, whose varint takes two bytes, C2 3E.
  append_varint(out, (uint64_t{field} << 3) | 2);
  append_varint(out, value.size());
  out.append(value);
  return out;
}

inline std::string flight_data(std::string_view header, std::string_view body) {
  return bytes_field(2, header) + bytes_field(1000, body);
}

// What the server saw of one call.
struct RecordedCall {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  std::string ticket;
};

// Answers DoGet by the words of the ticket:
//   "stream N SIZE"   N FlightData messages, header "h<i>", a body of SIZE bytes "<i>" repeated
//   "endless SIZE"    messages with a body of SIZE bytes until the call is cancelled
//   "raw HEX"         one message of the given bytes
//   "fail CODE TEXT"  the status alone, without response headers
//   "headers-then-fail CODE TEXT"   response headers, then the status
//   "empty"           OK alone, without response headers
class FlightTestServer {
 public:
  FlightTestServer(std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder builder;
    // BuildAndStart writes the port chosen by the system into port_, so port() is valid once the
    // constructor returns.
    builder.AddListeningPort("127.0.0.1:0", std::move(credentials), &port_);
    // Keep-alive pings of clients are welcome, however often.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Zero strikes means no limit on pings that come too early; with a limit the server would send
    // GOAWAY and close the connection in the middle of a test.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, -1);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // The deadline bounds the wait for open calls: gRPC cancels those still running after two
  // seconds, so an "endless" call cannot hold up the destructor.
  ~FlightTestServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  int port() const { return port_; }
  int sent() const { return service_.sent.load(); }
  bool cancelled() const { return service_.cancelled.load(); }
  // Returns a copy taken under the lock, because OnReadDone appends from gRPC's threads while a
  // test reads. A call appears here once its ticket message has been read, not when the call
  // begins.
  std::vector<RecordedCall> calls() {
    std::lock_guard lock(service_.mutex);
    return service_.calls;
  }

  // Waits (at most `limit`) until `done` holds.
  template <class F>
  static bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Service : grpc::CallbackGenericService {
    std::mutex mutex;
    std::vector<RecordedCall> calls;
    std::atomic<int> sent{0};
    std::atomic<bool> cancelled{false};

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
      RecordedCall call;
      call.method = context->method();
      // The keys and values are references into memory of the call and not zero-terminated, so
      // they are copied with their sizes.
      for (const auto& [key, value] : context->client_metadata()) {
        call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
      return new Reactor(this, std::move(call));
    }
  };

  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(Service* service, RecordedCall call) : service_(service), call_(std::move(call)) { StartRead(&in_); }

    void OnReadDone(bool ok) override {
      // The client ended its side without sending a message. Such a call is not recorded in
      // calls().
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no ticket"));
      std::vector<grpc::Slice> slices;
      (void)in_.Dump(&slices);
      std::string bytes;
      for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      // Ticket: field 1, length-delimited.
      if (!bytes.empty() && bytes[0] == 0x0A) {
        // Decodes the length, low 7 bits first. The ticket "stream 3 4" arrives as 0A 0A and ten
        // characters: pos ends at 2 and length is 10. substr cuts a length that exceeds the
        // message down to the bytes present.
        size_t pos = 1, length = 0;
        for (int shift = 0; pos < bytes.size(); shift += 7) {
          auto b = static_cast<unsigned char>(bytes[pos++]);
          length |= size_t{b & 0x7Fu} << shift;
          if (b < 0x80) break;
        }
        call_.ticket = bytes.substr(pos, length);
      }
      {
        // Recorded before the answer starts, so a test that has received an answer finds the call
        // in calls().
        std::lock_guard lock(service_->mutex);
        service_->calls.push_back(call_);
      }
      std::istringstream words(call_.ticket);
      std::string command;
      words >> command;
      if (command == "stream") {
        // "stream 3 4" sends h0 with 0000, h1 with 1111 and h2 with 2222. With N of 0, write_next
        // ends the call with OK and no message.
        words >> remaining_ >> size_;
        return write_next();
      }
      if (command == "endless") {
        // A negative count is neither decremented nor equal to 0, so writing goes on until a write
        // fails.
        remaining_ = -1;
        words >> size_;
        return write_next();
      }
      if (command == "raw") {
        std::string hex, raw;
        words >> hex;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
          raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        write(raw);
        remaining_ = 0;
        return;
      }
      if (command == "fail" || command == "headers-then-fail") {
        int code = 0;
        std::string text;
        words >> code;
        // std::ws skips the blank after the code and getline takes the rest of the line: "fail 7
        // not allowed" gives code 7 and the text "not allowed".
        std::getline(words >> std::ws, text);
        failure_ = grpc::Status(static_cast<grpc::StatusCode>(code), text);
        if (command == "fail") return Finish(*failure_);
        return StartSendInitialMetadata();
      }
      // An empty ticket or an unknown word ends here as well.
      Finish(grpc::Status::OK);  // "empty"
    }

    // Reached only through "headers-then-fail", where OnReadDone has set failure_ before it sends
    // the headers.
    void OnSendInitialMetadataDone(bool) override { Finish(*failure_); }

    // Keeps the stream going: gRPC permits one outstanding write, so the next message starts here,
    // after the previous one completed. sent counts completed writes, which does not mean that the
    // client has read them.
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::CANCELLED);
      service_->sent++;
      if (remaining_ == 0) return Finish(grpc::Status::OK);
      write_next();
    }

    void OnCancel() override { service_->cancelled = true; }
    // OnDone is the last callback gRPC makes on a reactor, so the object created in CreateReactor
    // can be freed here.
    void OnDone() override { delete this; }

   private:
    void write_next() {
      if (remaining_ == 0) return Finish(grpc::Status::OK);
      std::string index = std::to_string(index_++);
      std::string body;
      while (body.size() < size_) body.append(index);
      // For index 10 and size 5 the loop builds "101010", which is cut to "10101".
      body.resize(size_);
      if (remaining_ > 0) --remaining_;
      write(flight_data("h" + index, body));
    }
    void write(const std::string& bytes) {
      grpc::Slice slice(bytes);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }

    Service* service_;
    RecordedCall call_;
    // Members rather than locals, because gRPC uses the buffers until the matching OnReadDone or
    // OnWriteDone.
    grpc::ByteBuffer in_, out_;
    long remaining_ = 0;
    size_t size_ = 0;
    int index_ = 0;
    std::optional<grpc::Status> failure_;
  };

  // Declared before server_ and so destroyed after it: reactors hold a pointer to the service
  // while the server shuts down.
  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// Forwards one TCP connection to `upstream_port` on 127.0.0.1 and counts the HTTP/2 PING frames
// (not their acknowledgements) that the client sends; with `swallow_pings` it does not pass them
// on, so that they are never answered.
class PingCountingRelay {
 public:
  explicit PingCountingRelay(int upstream_port, bool swallow_pings = false)
      : upstream_port_(upstream_port), swallow_pings_(swallow_pings) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  // One byte in the pipe wakes run() from either of its polls. The descriptors are closed after
  // the join, because the thread polls them until then.
  ~PingCountingRelay() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return port_; }
  int pings() const { return pings_.load(); }
  // True once the client has closed its connection.
  bool client_closed() const { return client_closed_.load(); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  static bool send_all(int fd, const unsigned char* data, size_t size) {
    // write may take fewer bytes than offered. Empty input succeeds at once, which run() needs
    // when no whole frame is ready to pass on.
    while (size > 0) {
      ssize_t n = write(fd, data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void run() {
    pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(wait, 2, -1) <= 0 || wait[1].revents) return;
    int client = accept(listener_, nullptr, nullptr);
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(upstream_port_);
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(client);
      close(server);
      return;
    }
    std::vector<unsigned char> pending;  // client bytes not yet passed on
    size_t preface = 24;                 // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    unsigned char buf[65536];
    while (true) {
      pollfd q[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(q, 3, -1) <= 0 || q[2].revents) break;
      if (q[0].revents) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) {
          // Set only when reading from the client ends; a close by the upstream or a stop leaves
          // it false.
          client_closed_ = true;
          break;
        }
        pending.insert(pending.end(), buf, buf + n);
        std::vector<unsigned char> forward;
        // The preface may arrive in pieces. If 10 bytes come first, they are passed on, preface
        // drops to 14, and frame parsing waits until it reaches 0.
        size_t pos = std::min(preface, pending.size());
        preface -= pos;
        forward.insert(forward.end(), pending.begin(), pending.begin() + static_cast<long>(pos));
        // Frame header: 24-bit length, type, flags, stream id. PING is type 6; flag 1 is ACK.
        while (preface == 0 && pending.size() - pos >= 9) {
          size_t length = (size_t{pending[pos]} << 16) | (size_t{pending[pos + 1]} << 8) | pending[pos + 2];
          // An incomplete frame stays in pending until the next read, since it must be dropped or
          // passed on as a whole. A PING has 8 bytes of payload, so it takes 17 bytes with its
          // header.
          if (pending.size() - pos < 9 + length) break;
          bool ping = pending[pos + 3] == 6 && (pending[pos + 4] & 1) == 0;
          if (ping) ++pings_;
          if (!(ping && swallow_pings_)) {
            forward.insert(forward.end(), pending.begin() + static_cast<long>(pos),
                           pending.begin() + static_cast<long>(pos + 9 + length));
          }
          pos += 9 + length;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(pos));
        if (!send_all(server, forward.data(), forward.size())) break;
      }
      if (q[1].revents) {
        ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0 || !send_all(client, buf, static_cast<size_t>(n))) break;
      }
    }
    close(client);
    close(server);
  }

  int upstream_port_ = 0;
  bool swallow_pings_ = false;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> pings_{0};
  std::atomic<bool> client_closed_{false};
  std::thread thread_;
};

// A self-signed certificate for "localhost" and 127.0.0.1, with its key, in PEM.
struct SelfSignedCertificate {
  std::string certificate;
  std::string private_key;
};

inline SelfSignedCertificate make_self_signed_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients match the host against subjectAltName, and CA:TRUE lets the certificate serve as its
  // own trust root. Each text is split at its first '=' into the extension's name and value.
  for (const char* ext : {"subjectAltName=DNS:localhost,IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
    std::string text(ext);
    size_t eq = text.find('=');
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, text.substr(0, eq).c_str(), text.substr(eq + 1).c_str());
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  }
  // The signature covers the fields and extensions set above, so a change made after this call
  // would invalidate it.
  X509_sign(cert, key, EVP_sha256());

  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // data points into memory owned by the BIO, so it is copied before BIO_free.
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(size));
    BIO_free(bio);
    return out;
  };
  SelfSignedCertificate out;
  out.certificate = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  out.private_key =
      to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace morvex::test
