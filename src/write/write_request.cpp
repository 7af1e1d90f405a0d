#include "write/write_request.h"

#include <algorithm>
#include <memory>

#include "binding/js.h"
#include "binding/js_thread.h"
#include "binding/wrap.h"
#include "client/client.h"
#include "write/options.h"
#include "write/write_url.h"

namespace morvex::write {

namespace {

using binding::Result;

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The headers of `WriteOptions.headers` as sent: names in lower case, each name once. A name
// that is no field name, or a value with a forbidden byte, fails the write before anything is
// sent; the message names the header, never its value.
Result<client::HttpHeaders> request_headers(const std::optional<WriteOptions>& options) {
  client::HttpHeaders headers;
  if (!options || !options->headers) return headers;
  headers.reserve(options->headers->size());
  for (const auto& [name, value] : *options->headers) {
    if (!client::is_valid_header_name(name)) {
      return binding::generic_failure("Invalid header name in WriteOptions.headers: `" + name + "`");
    }
    if (!client::is_valid_header_value(value)) {
      return binding::generic_failure("Invalid value of the header `" + name + "` in WriteOptions.headers");
    }
    std::string key = lower(name);
    auto same =
        std::find_if(headers.begin(), headers.end(), [&](const client::HttpHeader& h) { return h.name == key; });
    if (same != headers.end()) {
      same->value = value;
    } else {
      headers.push_back({std::move(key), value});
    }
  }
  return headers;
}

// The body: the elements of `lines` joined with "\n", read from JavaScript straight into one
// buffer of the total size (no text of its own per line, nothing joined later). The first element
// that is no string fails the conversion, as its text conversion would.
Result<std::string> body_from_js(napi_env env, napi_value lines) {
  bool is_array = false;
  MORVEX_NAPI_TRY(napi_is_array(env, lines, &is_array), "Given napi value is not an array");
  if (!is_array) return binding::invalid_arg("Given napi value is not an array");
  uint32_t length = 0;
  MORVEX_NAPI_TRY(napi_get_array_length(env, lines, &length), "Failed to get the length of the array");
  std::vector<std::pair<napi_value, size_t>> elements;
  elements.reserve(length);
  size_t total = length == 0 ? 0 : length - 1;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    MORVEX_NAPI_TRY(napi_get_element(env, lines, i, &element),
                    "Failed to get element with index `" + std::to_string(i) + "`");
    size_t size = 0;
    if (napi_get_value_string_utf8(env, element, nullptr, 0, &size) != napi_ok) {
      return std::move(binding::text_from_js(env, element)).error();
    }
    elements.emplace_back(element, size);
    total += size;
  }
  std::string body(total, '\n');
  size_t at = 0;
  for (const auto& [element, size] : elements) {
    // Writes `size` bytes and a NUL: over the next separator, or over the string's own terminator.
    size_t written = 0;
    napi_status status = napi_get_value_string_utf8(env, element, body.data() + at, size + 1, &written);
    if (status != napi_ok || written != size)
      return binding::napi_failure(status, "Failed to read a JavaScript string");
    at += size;
    if (at < total) body[at++] = '\n';
  }
  return body;
}

// Everything one write owns until its promise is settled.
struct WriteTask {
  std::string body;
  std::string database;
  std::optional<WriteOptions> options;
  std::optional<std::string> org;
  std::string address;
  std::shared_ptr<client::HttpWriteClient> http_client;
  // The JavaScript thread only:
  napi_ref receiver = nullptr;
  napi_deferred deferred = nullptr;
  std::shared_ptr<binding::JsThread> js;
};

// Decrements the receiver reference, then deletes it.
void release_reference(napi_env env, napi_ref reference) {
  uint32_t count = 0;
  napi_reference_unref(env, reference, &count);
  napi_delete_reference(env, reference);
}

// On the JavaScript thread: releases the receiver and the threadsafe function, then settles.
void resolve_write_promise(napi_env env, WriteTask& task, Result<void> outcome) {
  release_reference(env, task.receiver);
  task.receiver = nullptr;
  napi_status released = task.js->close();
  if (released != napi_ok) {
    napi_reject_deferred(
        env, task.deferred,
        binding::error_to_js(env, binding::napi_failure(released,
                                                        "Failed to release the threadsafe function of the "
                                                        "write promise")));
    return;
  }
  if (outcome.ok()) {
    napi_value undefined;
    napi_get_undefined(env, &undefined);
    napi_status status = napi_resolve_deferred(env, task.deferred, undefined);
    if (status != napi_ok) {
      napi_reject_deferred(env, task.deferred,
                           binding::error_to_js(env, binding::napi_failure(status, "Resolve deferred value failed")));
    }
    return;
  }
  napi_reject_deferred(env, task.deferred, binding::error_to_js(env, outcome.error()));
}

void settle(std::shared_ptr<WriteTask> task, Result<void> outcome) {
  auto js = task->js;
  js->post([task = std::move(task), outcome = std::move(outcome)](napi_env env) mutable {
    resolve_write_promise(env, *task, std::move(outcome));
  });
}

// The asynchronous body, on the HTTP I/O thread (building a request there costs no wake-up of a
// thread of its own).
void write_lines(std::shared_ptr<WriteTask> task) {
  auto target =
      get_write_path(task->address, std::move(task->database), std::move(task->org), std::move(task->options));
  if (!target) return settle(std::move(task), std::move(target).error());
  auto headers = request_headers(target->options);
  if (!headers) return settle(std::move(task), std::move(headers).error());

  url::Url& url = target->url;
  // Only "http" and "https" URLs with a host can be sent; anything else fails as a request that
  // got no response, and nothing is sent.
  const bool sendable = (url.scheme() == "http" || url.scheme() == "https") &&
                        (url.host_kind() != url::HostKind::None && url.host_kind() != url::HostKind::Empty);
  if (!sendable) return settle(std::move(task), binding::BindingError(binding::BindingStatus::Cancelled, ""));

  client::HttpRequest request;
  request.method = "POST";
  if (url.has_credentials()) {
    url::Credentials credentials = url.take_credentials();
    const bool own_authorization = std::any_of(headers->begin(), headers->end(),
                                               [](const client::HttpHeader& h) { return h.name == "authorization"; });
    if (!own_authorization) {
      headers->push_back({"authorization", "Basic " + base64(credentials.username + ":" + credentials.password)});
    }
  }
  request.url = std::string(url.href());
  request.headers = std::move(*headers);
  request.body = std::move(task->body);
  task->options.reset();

  auto http_client = task->http_client;
  http_client->send(std::move(request), [task = std::move(task)](client::HttpOutcome outcome) mutable {
    settle(std::move(task), write_result_from_response(outcome));
  });
}

// The steps after the receiver is referenced: its record, the arguments, the promise and its
// threadsafe function, then the start of the task, which from then on owns `reference`. On a
// failure nothing owns it yet.
Result<napi_value> start_write_task(napi_env env, napi_value receiver, const std::array<napi_value, 4>& args,
                                    napi_ref reference) {
  MORVEX_TRY(client::MorvexDBClient * client,
             binding::unwrap_record<client::MorvexDBClient>(env, receiver, client::kClientRecordType));
  auto task = std::make_shared<WriteTask>();
  MORVEX_TRY(task->body, body_from_js(env, args[0]));
  MORVEX_TRY(task->database, binding::text_from_js(env, args[1]));
  MORVEX_TRY(task->options, binding::optional_argument(env, args[2], write_options_from_js));
  MORVEX_TRY(task->org, binding::optional_argument(env, args[3], binding::text_from_js));

  napi_value promise;
  MORVEX_NAPI_TRY(napi_create_promise(env, &task->deferred, &promise), "Failed to create the write promise");
  MORVEX_TRY(task->js, binding::JsThread::create(env, "MorvexDbClient.write", true));

  task->address = client->address;
  task->http_client = client->http_client;
  task->receiver = reference;
  if (!client::run_on_http_io([task] { write_lines(task); })) {
    settle(task, binding::generic_failure("The HTTP I/O thread could not be started"));
  }
  return promise;
}

}  // namespace

Result<void> write_result_from_response(const client::HttpOutcome& outcome) {
  if (outcome.ok()) {
    const int status = outcome->status;
    if (status == 200 || status == 204) return {};
    return binding::generic_failure(status == 401 ? "Unauthorized" : "Unknown");
  }
  if (outcome.error().status == 401) return binding::generic_failure("Unauthorized");
  return binding::BindingError(binding::BindingStatus::Cancelled, "");
}

Result<napi_value> start_write(napi_env env, napi_value receiver, const std::array<napi_value, 4>& args) {
  napi_ref reference = nullptr;
  MORVEX_NAPI_TRY(napi_create_reference(env, receiver, 1, &reference), "failed to create napi ref");
  auto started = start_write_task(env, receiver, args, reference);
  if (!started) release_reference(env, reference);
  return started;
}

}  // namespace morvex::write
