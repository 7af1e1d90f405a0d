#include "client/http_transfer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "client/http_environment.h"
#include "client/http_io.h"

namespace morvex::client {
namespace {

constexpr int kMaxRedirects = 10;
// A response body is drained so that its connection can be reused, up to this size; a larger
// one closes the connection instead.
constexpr size_t kMaxDiscardedBody = size_t{1} << 20;
constexpr long kIdleConnectionSeconds = 90;
constexpr const char* kCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// `name` is already in lower case.
bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const HttpHeader& h) { return h.name == name; });
}

void remove_header(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return h.name == name; });
}

HttpFailure failure(CURLcode code, std::string detail) { return HttpFailure{code, std::nullopt, std::move(detail)}; }

// Records the first option that curl refuses.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class T>
  void set(CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(easy_, option, value);
    if (code != CURLE_OK && first_error_ == CURLE_OK) first_error_ = code;
  }
  Expected<void, HttpFailure> result() const {
    if (first_error_ == CURLE_OK) return {};
    return failure(first_error_, curl_easy_strerror(first_error_));
  }

 private:
  CURL* easy_;
  CURLcode first_error_ = CURLE_OK;
};

// Every TLS connection (to a server or to an "https" proxy) trusts the process-wide store.
CURLcode on_ssl_context(CURL*, void* context, void*) {
  X509_STORE* store = trusted_certificates();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
  return CURLE_OK;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpTransfer::HttpTransfer(std::shared_ptr<HttpWriteClient> client, HttpRequest request, HttpCompletion completion)
    : client_(std::move(client)), request_(std::move(request)), completion_(std::move(completion)) {
  if (auto prepared = prepare(); !prepared) preset_failure_ = std::move(prepared).error();
}

HttpTransfer::~HttpTransfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
  if (completion_) complete(failure(CURLE_ABORTED_BY_CALLBACK, "the request was dropped"));
}

Expected<void, HttpFailure> HttpTransfer::prepare() {
  if (!is_valid_header_name(request_.method)) return failure(CURLE_BAD_FUNCTION_ARGUMENT, "invalid request method");
  for (HttpHeader& header : request_.headers) {
    if (!is_valid_header_name(header.name)) return failure(CURLE_BAD_FUNCTION_ARGUMENT, "invalid header name");
    if (!is_valid_header_value(header.value)) {
      return failure(CURLE_BAD_FUNCTION_ARGUMENT, "invalid value of the header \"" + header.name + "\"");
    }
    header.name = lower(header.name);
  }
  for (const HttpHeader& header : client_->default_headers()) {
    if (!has_header(request_.headers, header.name)) request_.headers.push_back(header);
  }
  MORVEX_TRY(origin_, origin_of(request_.url));
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return failure(CURLE_OUT_OF_MEMORY, "curl_easy_init failed");
  MORVEX_RETURN_IF_ERROR(set_fixed_options());
  return set_hop_options();
}

// The client's settings: the same for every hop.
Expected<void, HttpFailure> HttpTransfer::set_fixed_options() {
  Options options(easy_);
  options.set(CURLOPT_PRIVATE, this);
  options.set(CURLOPT_ERRORBUFFER, error_);
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are followed here, hop by hop, so that each hop gets the proxy of its own scheme.
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  // The URL is sent as given: it is already normalized by its builder.
  options.set(CURLOPT_PATH_AS_IS, 1L);
  // No time-outs. curl has no "never" for connecting (0 means its 300 s default): the longest
  // value it takes, some 24 days, stands for it.
  options.set(CURLOPT_CONNECTTIMEOUT_MS, long{INT_MAX});
  options.set(CURLOPT_TCP_NODELAY, 1L);
  options.set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  options.set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  options.set(CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  options.set(CURLOPT_HEADERDATA, this);
  options.set(CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
  options.set(CURLOPT_WRITEDATA, this);
  options.set(CURLOPT_PREREQFUNCTION, &HttpTransfer::on_prereq);
  options.set(CURLOPT_PREREQDATA, this);

  // TLS over OpenSSL, to servers and to "https" proxies alike. curl loads no certificates of its
  // own: the trusted store replaces the context's in on_ssl_context.
  const long versions = long{CURL_SSLVERSION_TLSv1_0} | long{CURL_SSLVERSION_MAX_DEFAULT};
  options.set(CURLOPT_SSLVERSION, versions);
  options.set(CURLOPT_PROXY_SSLVERSION, versions);
  options.set(CURLOPT_SSL_CIPHER_LIST, kCipherList);
  options.set(CURLOPT_PROXY_SSL_CIPHER_LIST, kCipherList);
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  options.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  options.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  options.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  options.set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  options.set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  options.set(CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  return options.result();
}

// What may change from one hop to the next: URL, method and body, headers, proxy.
Expected<void, HttpFailure> HttpTransfer::set_hop_options() {
  Options options(easy_);
  options.set(CURLOPT_URL, request_.url.c_str());

  const std::string& method = request_.method;
  const std::string& body = request_.body;
  options.set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  options.set(CURLOPT_NOBODY, 0L);
  if (method == "GET" && body.empty()) {
    options.set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && body.empty()) {
    options.set(CURLOPT_NOBODY, 1L);
  } else {
    // curl reads the body where it lies: the transfer owns it, and nothing copies it whole.
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    options.set(CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) return false;
    list = longer;
    return true;
  };
  bool built = true;
  for (const HttpHeader& header : request_.headers) {
    // "name;" sends an empty value, which "name:" would take as "remove this header".
    bool blank = header.value.find_first_not_of(" \t") == std::string::npos;
    built = built && append(blank ? header.name + ";" : header.name + ": " + header.value);
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (!has_header(request_.headers, "expect")) built = built && append("Expect:");
  if (!built) {
    curl_slist_free_all(list);
    return failure(CURLE_OUT_OF_MEMORY, "out of memory for the request headers");
  }
  options.set(CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(header_list_);
  header_list_ = list;

  // Set always: left unset, curl would read proxies from the environment its own way.
  options.set(CURLOPT_PROXY, client_->proxies().for_scheme(origin_.scheme).c_str());
  options.set(CURLOPT_NOPROXY, client_->proxies().no_proxy.c_str());
  redirect_status_.reset();
  attempts_ = 0;
  discarded_ = 0;
  error_[0] = '\0';
  return options.result();
}

Expected<HttpTransfer::Origin, HttpFailure> HttpTransfer::origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return failure(CURLE_OUT_OF_MEMORY, "curl_url failed");
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (code == CURLUE_UNSUPPORTED_SCHEME) return failure(CURLE_UNSUPPORTED_PROTOCOL, curl_url_strerror(code));
  if (code != CURLUE_OK) return failure(CURLE_URL_MALFORMAT, curl_url_strerror(code));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  };
  Origin origin;
  origin.scheme = lower(part(CURLUPART_SCHEME, 0).value_or(""));
  if (origin.scheme != "http" && origin.scheme != "https") {
    return failure(CURLE_UNSUPPORTED_PROTOCOL, "the URL's scheme is neither http nor https");
  }
  origin.host = lower(part(CURLUPART_HOST, 0).value_or(""));
  if (origin.host.empty()) return failure(CURLE_URL_MALFORMAT, "the URL has no host");
  origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return origin;
}

bool HttpTransfer::attach(CURLM* multi) {
  if (preset_failure_) {
    complete(std::move(*preset_failure_));
    return false;
  }
  if (!shared_) {
    // Set here, on the I/O thread, which alone touches the pool.
    if (CURLcode code = curl_easy_setopt(easy_, CURLOPT_SHARE, client_->pool().share()); code != CURLE_OK) {
      complete(failure(code, curl_easy_strerror(code)));
      return false;
    }
    shared_ = true;
  }
  if (CURLMcode code = curl_multi_add_handle(multi, easy_); code != CURLM_OK) {
    complete(failure(CURLE_FAILED_INIT, curl_multi_strerror(code)));
    return false;
  }
  return true;
}

size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* user) {
  size_t length = size * count;
  bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (blank) static_cast<HttpTransfer*>(user)->on_head_end();
  return length;
}

// curl sends a request again, on a new connection, when a reused connection closes before any
// answer, even after the whole request went out; the server may have taken it already. A request
// goes out once per hop: a second attempt fails it as a request that got no response.
int HttpTransfer::on_prereq(void* user, char*, char*, int, int) {
  auto* self = static_cast<HttpTransfer*>(user);
  return ++self->attempts_ > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t HttpTransfer::on_body(char*, size_t size, size_t count, void* user) {
  auto* self = static_cast<HttpTransfer*>(user);
  size_t length = size * count;
  self->discarded_ += length;
  return self->discarded_ > kMaxDiscardedBody ? 0 : length;
}

// The blank line after a head. The first final head decides the outcome: its status completes
// the request at once (the body is drained, never read), or it asks for another hop.
void HttpTransfer::on_head_end() {
  if (!completion_ || redirect_status_) return;  // trailers, or the body of a redirect follows
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return;  // an interim response
  if (is_followed_redirect(status)) {
    // curl resolves the location only once the head is done; the hop's end uses it.
    redirect_status_ = static_cast<int>(status);
    return;
  }
  complete(HttpResponse{static_cast<int>(status)});
}

bool HttpTransfer::on_done(CURLcode result) {
  if (redirect_status_) {
    int status = *redirect_status_;
    char* location = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) {  // no "location": the redirect is the response
      complete(HttpResponse{status});
      return false;
    }
    auto followed = follow(status, location);
    if (followed) return true;
    complete(std::move(followed).error());
    return false;
  }
  if (completion_) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK && status >= 200) {
      complete(HttpResponse{static_cast<int>(status)});
    } else {
      HttpFailure failed{result == CURLE_OK ? CURLE_RECV_ERROR : result, std::nullopt,
                         error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(result))};
      if (status > 0) failed.status = static_cast<int>(status);
      complete(std::move(failed));
    }
  }
  return false;
}

// The next hop, in the manner of the Fetch standard: 301 and 302 turn a POST into a GET, 303
// turns anything but GET and HEAD into a GET, and such a GET loses the body and its headers;
// 307 and 308 repeat the request. "authorization" is not sent to another origin.
Expected<void, HttpFailure> HttpTransfer::follow(int status, std::string url) {
  if (redirects_ == kMaxRedirects) {
    return HttpFailure{CURLE_TOO_MANY_REDIRECTS, status, "more than 10 redirects in a row"};
  }
  auto next = origin_of(url);
  if (!next) {
    HttpFailure failed = std::move(next).error();
    failed.status = status;
    return failed;
  }
  ++redirects_;
  const std::string& method = request_.method;
  bool to_get =
      ((status == 301 || status == 302) && method == "POST") || (status == 303 && method != "GET" && method != "HEAD");
  if (to_get) {
    request_.method = "GET";
    request_.body.clear();
    for (const char* name : {"content-type", "content-encoding", "content-language", "content-location"}) {
      remove_header(request_.headers, name);
    }
  }
  if (!(*next == origin_)) remove_header(request_.headers, "authorization");
  origin_ = std::move(*next);
  request_.url = std::move(url);
  return set_hop_options();
}

void HttpTransfer::fail(HttpFailure failed) { complete(std::move(failed)); }

void HttpTransfer::complete(HttpOutcome outcome) {
  if (!completion_) return;
  HttpCompletion completion = std::move(completion_);
  completion(std::move(outcome));
}

}  // namespace morvex::client
