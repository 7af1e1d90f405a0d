// A JavaScript ReadableStream fed by the receiving end of a channel.
//
// The stream's underlying source has the single operation "pull" (no start, no cancel, no
// queuing strategy: a high-water mark of one chunk), and each pull enqueues one item. A pull that
// finds items queued converts them on the JavaScript thread at once: the first, and up to
// kMaxItemsAhead - 1 queued behind it, in one go, since making many values in a few calls into
// JavaScript costs far less than a call per item. The first is enqueued and the pull returns
// undefined (the stream takes it as a pull already settled); the others wait, made, in the pull
// function (a JavaScript closure over the native pull), and the next pulls enqueue them one each
// without entering native code but to free the item's place in the channel: an item prepared ahead
// keeps its place until its pull, so the channel and its producer see exactly one item taken per
// pull. When nothing is queued the pull returns a promise, the wait runs off the JavaScript thread,
// and the item comes back through a threadsafe function that settles it (with what was queued
// behind it by then). An item that fails to convert errors the stream at the pull that would have
// enqueued it. At the end of the channel the stream is closed and the receiving end released.
// When the stream is garbage-collected before its end, the receiving end is released then, so the
// producer's sends fail.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/js.h"
#include "binding/js_thread.h"
#include "runtime/channel.h"

namespace morvex::binding {

// Makes the JavaScript value of one item: a callable `Result<napi_value>(napi_env, Item&&)`,
// kept by the stream for its whole life, so it may cache what items share (row keys).
template <class Converter, class Item>
concept ItemConverter = requires(Converter c, napi_env env, Item item) {
  { c(env, std::move(item)) } -> std::same_as<Result<napi_value>>;
};

// A converter may also make the values of several items at once, `Result<void> make_all(napi_env,
// std::span<Item>, napi_value out, size_t& made)`: into the array `out` from index `made` on,
// advancing `made` (the items are moved from), when that takes fewer calls into JavaScript than a
// call per item. On an error the items before the failing one are made.
template <class Converter, class Item>
concept BatchConverter = requires(Converter c, napi_env env, std::span<Item> items, napi_value out, size_t& made) {
  { c.make_all(env, items, out, made) } -> std::same_as<Result<void>>;
};

// The most items one pull takes from the channel: the one it enqueues and those it prepares ahead.
inline constexpr size_t kMaxItemsAhead = 128;

namespace detail {

// Rejects `deferred` with the pending JavaScript exception, or with `error` when none is pending.
void reject_with(napi_env env, napi_deferred deferred, const BindingError& error);
void resolve_undefined(napi_env env, napi_deferred deferred);
// Calls `fn` with `argc` arguments and `self` as `this`.
Result<void> call_ref(napi_env env, napi_value self, napi_ref fn, size_t argc, napi_value* argv);
void delete_ref(napi_env env, napi_ref& ref);

// An error kept until the pull that reaches it: the binding error, and the JavaScript exception
// that was pending with it, if any (held in an array, so that any value can be held).
class HeldError {
 public:
  // Takes the pending exception over, if any.
  void hold(napi_env env, BindingError error);
  bool held() const { return error_.has_value(); }
  // The error to report now; the exception, if any, is pending again.
  BindingError rethrow(napi_env env);
  void release(napi_env env) { delete_ref(env, exception_); }

 private:
  std::optional<BindingError> error_;
  napi_ref exception_ = nullptr;
};

template <class Item, class Converter>
class PullSource : public std::enable_shared_from_this<PullSource<Item, Converter>> {
 public:
  PullSource(runtime::Receiver<Item> receiver, std::shared_ptr<JsThread> js, Converter to_js)
      : receiver_(std::move(receiver)), js_(std::move(js)), to_js_(std::move(to_js)) {}

  // Runs in the pull function's finalizer or when the stream could not be made.
  void release(napi_env env) {
    receiver_.close();  // drops a wait in progress unrun
    js_->close();
    // A pull still waiting belongs to a stream that was cancelled while it waited (a stream
    // that is not cancelled keeps its pull function while the pull waits). Settle it: its
    // deferred holds the promise, whose reactions hold the stream, which would never be freed.
    if (waiting_ != nullptr) resolve_undefined(env, waiting_);
    waiting_ = nullptr;
    delete_ref(env, controller_);
    delete_ref(env, close_);
    failure_.release(env);
    taken_.clear();
  }

  void release_receiver() { receiver_.close(); }

  // The native pull, called by the pull function when it holds no item made ahead (see
  // kPullSource): gives an array of the items taken (the first to enqueue now, the others made
  // ahead), undefined when the stream was closed, or a promise: rejected on an error, else settled
  // by the wait with such an array, or undefined at the end.
  static napi_value pull(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value controller = nullptr;
    void* data = nullptr;
    napi_status status = napi_get_cb_info(env, info, &argc, &controller, nullptr, &data);
    if (status != napi_ok || data == nullptr) {
      throw_error(env, napi_failure(status, "Get ReadableStream.pull callback info failed"));
      return nullptr;
    }
    auto* self = static_cast<PullSource*>(data);
    Result<napi_value> promise = self->start_pull(env, controller);
    if (!promise) {
      throw_error(env, promise.error());
      return nullptr;
    }
    return *promise;
  }

  // Called by the pull function as it enqueues an item made ahead: frees the item's place.
  static napi_value release_place(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
      static_cast<PullSource*>(data)->receiver_.release_place();
    }
    return nullptr;
  }

 private:
  Result<napi_value> start_pull(napi_env env, napi_value controller) {
    // The controller belongs to this stream for its whole life: its close function is read once.
    // It is called with the controller as `this`: Node's controller methods need it. The
    // controller is held weakly: it holds the stream, which holds this source.
    if (close_ == nullptr) {
      MORVEX_NAPI_TRY(napi_create_reference(env, controller, 0, &controller_), "failed to create napi ref");
      MORVEX_RETURN_IF_ERROR(hold_member(env, controller, "close", close_));
    }
    if (failure_.held()) return rejected(env, failure_.rethrow(env));
    // The item enqueued now frees its place; those made ahead keep theirs until their pulls.
    switch (receiver_.take_ahead(taken_, kMaxItemsAhead, 1)) {
      case runtime::Receiver<Item>::Poll::Item:
        return deliver(env);
      case runtime::Receiver<Item>::Poll::End: {
        Result<void> closed = finish(env, controller);
        if (!closed) return rejected(env, closed.error());
        return undefined(env);
      }
      case runtime::Receiver<Item>::Poll::Pending:
        break;
    }
    napi_deferred deferred;
    napi_value promise;
    MORVEX_NAPI_TRY(napi_create_promise(env, &deferred, &promise), "Failed to create promise");
    // Wait off the JavaScript thread; keep the event loop alive while the pull is outstanding.
    // The pending promise holds the stream (as a socket's pending read would): a stream dropped
    // while its pull waits lives on until the item, the end, or a cancel.
    js_->set_keep_alive(env, true);
    waiting_ = deferred;
    std::weak_ptr<PullSource> weak = this->weak_from_this();
    std::shared_ptr<JsThread> js = js_;
    receiver_.receive([weak, js, deferred](std::optional<Item> next) mutable {
      js->post([weak, deferred, next = std::move(next)](napi_env env) mutable {
        auto self = weak.lock();
        if (!self) return;  // the stream is gone
        self->waiting_ = nullptr;
        self->js_->set_keep_alive(env, false);
        Result<napi_value> done = self->complete(env, std::move(next));
        if (!done) return reject_with(env, deferred, done.error());
        napi_resolve_deferred(env, deferred, *done);
      });
    });
    return promise;
  }

  static Result<napi_value> undefined(napi_env env) {
    napi_value out;
    MORVEX_NAPI_TRY(napi_get_undefined(env, &out), "Failed to create JavaScript undefined");
    return out;
  }

  // A promise rejected with the pending exception, or with `error` when none is pending.
  static Result<napi_value> rejected(napi_env env, const BindingError& error) {
    napi_deferred deferred;
    napi_value out;
    MORVEX_NAPI_TRY(napi_create_promise(env, &deferred, &out), "Failed to create promise");
    reject_with(env, deferred, error);
    return out;
  }

  static Result<void> hold_member(napi_env env, napi_value controller, const char* name, napi_ref& out) {
    napi_value fn;
    MORVEX_NAPI_TRY(napi_get_named_property(env, controller, name, &fn),
                    std::string("Failed to get property with field `") + name + "`");
    MORVEX_NAPI_TRY(napi_create_reference(env, fn, 1, &out), "failed to create napi ref");
    return {};
  }

  // The end of a wait, back on the JavaScript thread: for an item, the array of it and of what
  // was queued behind it meanwhile (taken ahead); at the end, undefined once the stream is closed.
  Result<napi_value> complete(napi_env env, std::optional<Item> next) {
    napi_value controller = nullptr;
    MORVEX_NAPI_TRY(napi_get_reference_value(env, controller_, &controller), "Call Function failed");
    if (controller == nullptr) return generic_failure("Call Function failed");
    if (!next) {
      MORVEX_RETURN_IF_ERROR(finish(env, controller));
      return undefined(env);
    }
    taken_.push_back(std::move(*next));  // handed over without a place in the queue
    receiver_.take_ahead(taken_, kMaxItemsAhead - 1, 0);
    return deliver(env);
  }

  // Converts the items taken into an array, in order. When an item fails, the items before it
  // are delivered and the failure is held for the pull that would have enqueued it; the items
  // after it are dropped (their places freed). A failure of the first item fails at once.
  Result<napi_value> deliver(napi_env env) {
    const size_t count = taken_.size();
    size_t made = 0;
    napi_value out = nullptr;
    Result<void> done = [&]() -> Result<void> {
      MORVEX_NAPI_TRY(napi_create_array_with_length(env, count, &out), "Failed to create napi Array");
      return make_all(env, out, made);
    }();
    taken_.clear();
    if (done) return out;
    for (size_t i = std::max<size_t>(made, 1); i < count; ++i) receiver_.release_place();
    if (made == 0) return std::move(done).error();  // the exception, if any, stays pending
    failure_.hold(env, std::move(done).error());
    napi_value length;
    MORVEX_NAPI_TRY(napi_create_uint32(env, static_cast<uint32_t>(made), &length), "Failed to create JavaScript number");
    MORVEX_NAPI_TRY(napi_set_named_property(env, out, "length", length), "Failed to set property with field `length`");
    return out;
  }

  Result<void> make_all(napi_env env, napi_value out, size_t& made) {
    if constexpr (BatchConverter<Converter, Item>) {
      return to_js_.make_all(env, std::span<Item>(taken_), out, made);
    } else {
      for (Item& item : taken_) {
        MORVEX_TRY(napi_value value, to_js_(env, std::move(item)));
        MORVEX_NAPI_TRY(napi_set_element(env, out, static_cast<uint32_t>(made), value),
                        "Failed to set element with index `" + std::to_string(made) + "`");
        ++made;
      }
      return {};
    }
  }

  Result<void> finish(napi_env env, napi_value controller) {
    Result<void> called = call_ref(env, controller, close_, 0, nullptr);
    receiver_.close();
    return called;
  }

  runtime::Receiver<Item> receiver_;
  std::shared_ptr<JsThread> js_;
  Converter to_js_;
  napi_ref controller_ = nullptr;
  napi_ref close_ = nullptr;
  napi_deferred waiting_ = nullptr;  // the promise of a pull whose wait is in progress
  std::vector<Item> taken_;  // the items of the pull in progress
  HeldError failure_;        // a failed conversion, reported by the pull that reaches it
};

// The source of the factory of a stream's pull function, given the native pull and release_place
// of its source (PullSource above).
extern const char* const kPullSource;
// Makes the pull function of a stream from its native pull and release functions.
Result<napi_value> make_pull_function(napi_env env, napi_value native_pull, napi_value release);

// Reads the global ReadableStream constructor ("ReadableStream is not supported in this Node.js
// version" when it is missing).
Result<napi_value> readable_stream_constructor(napi_env env);

}  // namespace detail

// Makes the stream. On failure the receiving end is released at once.
template <class Item, class Converter>
  requires ItemConverter<Converter, Item>
Result<napi_value> new_readable_stream(napi_env env, runtime::Receiver<Item> receiver, Converter to_js) {
  using Source = detail::PullSource<Item, Converter>;
  Result<napi_value> constructor = detail::readable_stream_constructor(env);
  if (!constructor) return std::move(constructor).error();  // `receiver` is released on return

  MORVEX_TRY(std::shared_ptr<JsThread> js, JsThread::create(env, "ReadableStream.pull", false));
  auto source = std::make_shared<Source>(std::move(receiver), std::move(js), std::move(to_js));
  auto* holder = new std::shared_ptr<Source>(source);
  auto fail = [&](napi_status status, const char* message) -> BindingError {
    source->release(env);
    return napi_failure(status, message);
  };

  napi_value native_pull;
  napi_status status =
      napi_create_function(env, "pull", NAPI_AUTO_LENGTH, &Source::pull, source.get(), &native_pull);
  if (status != napi_ok) {
    delete holder;
    return fail(status, "Failed to create pull function");
  }
  status = napi_add_finalizer(
      env, native_pull, holder,
      [](napi_env env, void* data, void*) {
        std::unique_ptr<std::shared_ptr<Source>> owned(static_cast<std::shared_ptr<Source>*>(data));
        (*owned)->release(env);
      },
      nullptr, nullptr);
  if (status != napi_ok) {
    delete holder;
    return fail(status, "Failed to create pull function");
  }
  // From here the finalizer of native_pull owns the source.
  napi_value release;
  status = napi_create_function(env, "release", NAPI_AUTO_LENGTH, &Source::release_place, source.get(), &release);
  if (status != napi_ok) return fail(status, "Failed to create pull function");
  Result<napi_value> pull = detail::make_pull_function(env, native_pull, release);
  if (!pull) {
    source->release(env);
    return std::move(pull).error();
  }
  napi_value underlying;
  status = napi_create_object(env, &underlying);
  if (status == napi_ok) status = napi_set_named_property(env, underlying, "pull", *pull);
  if (status != napi_ok) return fail(status, "Failed to create pull function");

  napi_value stream;
  status = napi_new_instance(env, *constructor, 1, &underlying, &stream);
  if (status != napi_ok) {
    source->release_receiver();
    return napi_failure(status, "Create ReadableStream instance failed");
  }
  return stream;
}

}  // namespace morvex::binding
