// A JavaScript ReadableStream fed by the receiving end of a channel.
//
// The stream's underlying source has the single operation "pull" (no start, no cancel, no
// queuing strategy: a high-water mark of one chunk). A pull that finds items queued takes them
// (up to kMaxItemsPerPull), converts and enqueues each as its own chunk at once on the JavaScript
// thread, and returns undefined (the stream takes it as a pull already settled); otherwise the pull
// returns a promise, the wait runs off the JavaScript thread, and the item comes back through a
// threadsafe function that settles it, with whatever was queued behind it by then. The stream's
// queue thus holds at most one pull's items: the producer is held by the channel as before. An item
// that fails to convert errors the stream, but only at the next pull, once the chunks before it
// have been read (erroring a stream drops its queued chunks). At the end of the channel the stream
// is closed and the receiving end released. When the stream is garbage-collected before its end,
// the receiving end is released then, so the producer's sends fail.
#pragma once

#include <node_api.h>

#include <concepts>
#include <memory>
#include <optional>
#include <span>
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

// A stream's controller with its `enqueue` function, called with the controller as `this`.
struct Enqueue {
  napi_value controller;
  napi_value fn;

  Result<void> operator()(napi_env env, napi_value chunk) const;
};

// A converter may also make and enqueue the values of several items itself, `Result<void>
// enqueue_all(napi_env, std::span<Item>, const Enqueue&)` (the items are moved from), when doing it
// in a few calls into JavaScript is cheaper than making each value and calling `enqueue` from here.
// Each item is one chunk, in order; on an error the items before the failing one may have been
// enqueued, the others not.
template <class Converter, class Item>
concept EnqueuingConverter = requires(Converter c, napi_env env, std::span<Item> items, const Enqueue& enqueue) {
  { c.enqueue_all(env, items, enqueue) } -> std::same_as<Result<void>>;
};

// The most items one pull takes from the channel and enqueues.
inline constexpr size_t kMaxItemsPerPull = 128;

namespace detail {

// Rejects `deferred` with the pending JavaScript exception, or with `error` when none is pending.
void reject_with(napi_env env, napi_deferred deferred, const BindingError& error);
void resolve_undefined(napi_env env, napi_deferred deferred);
// Calls `fn` with `argc` arguments and `self` as `this`.
Result<void> call_ref(napi_env env, napi_value self, napi_ref fn, size_t argc, napi_value* argv);
void delete_ref(napi_env env, napi_ref& ref);

// An error kept until the next pull: the binding error, and the JavaScript exception that was
// pending with it, if any (held in an array, so that any value can be held).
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
    delete_ref(env, enqueue_);
    delete_ref(env, close_);
    failure_.release(env);
    taken_.clear();
  }

  void release_receiver() { receiver_.close(); }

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

 private:
  // Gives undefined when the pull settled at once (an item was queued, or the channel had ended),
  // which the stream takes as a resolved pull: no promise to make and settle. Otherwise the
  // promise that the wait settles.
  Result<napi_value> start_pull(napi_env env, napi_value controller) {
    // The controller belongs to this stream for its whole life: its functions are read once.
    // They are called with the controller as `this`: Node's controller methods need it. The
    // controller is held weakly: it holds the stream, which holds this source.
    if (enqueue_ == nullptr) {
      MORVEX_NAPI_TRY(napi_create_reference(env, controller, 0, &controller_), "failed to create napi ref");
      MORVEX_RETURN_IF_ERROR(hold_member(env, controller, "enqueue", enqueue_));
      MORVEX_RETURN_IF_ERROR(hold_member(env, controller, "close", close_));
    }
    if (failure_.held()) return settled(env, failure_.rethrow(env));
    switch (receiver_.try_receive_many(taken_, kMaxItemsPerPull)) {
      case runtime::Receiver<Item>::Poll::Item:
        return settled(env, deliver(env, controller));
      case runtime::Receiver<Item>::Poll::End:
        return settled(env, finish(env, controller));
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
        Result<void> done = self->complete(env, std::move(next));
        if (done) return resolve_undefined(env, deferred);
        reject_with(env, deferred, done.error());
      });
    });
    return promise;
  }

  // The value a pull that settled at once returns: undefined, or a rejected promise.
  static Result<napi_value> settled(napi_env env, const Result<void>& done) {
    napi_value out;
    if (done) {
      MORVEX_NAPI_TRY(napi_get_undefined(env, &out), "Failed to create JavaScript undefined");
      return out;
    }
    napi_deferred deferred;
    MORVEX_NAPI_TRY(napi_create_promise(env, &deferred, &out), "Failed to create promise");
    reject_with(env, deferred, done.error());
    return out;
  }

  static Result<void> hold_member(napi_env env, napi_value controller, const char* name, napi_ref& out) {
    napi_value fn;
    MORVEX_NAPI_TRY(napi_get_named_property(env, controller, name, &fn),
                    std::string("Failed to get property with field `") + name + "`");
    MORVEX_NAPI_TRY(napi_create_reference(env, fn, 1, &out), "failed to create napi ref");
    return {};
  }

  // The end of a wait, back on the JavaScript thread: the item (and what was queued behind it
  // meanwhile), or nullopt at the end.
  Result<void> complete(napi_env env, std::optional<Item> next) {
    napi_value controller = nullptr;
    MORVEX_NAPI_TRY(napi_get_reference_value(env, controller_, &controller), "Call Function failed");
    if (controller == nullptr) return generic_failure("Call Function failed");
    if (!next) return finish(env, controller);
    taken_.push_back(std::move(*next));
    receiver_.try_receive_many(taken_, kMaxItemsPerPull - 1);
    return deliver(env, controller);
  }

  // Converts the items taken and enqueues them, one chunk each. A failure is held for the next
  // pull, so that the reader first gets the chunks enqueued before it; the items after it are
  // dropped.
  Result<void> deliver(napi_env env, napi_value controller) {
    Result<void> done = deliver_taken(env, controller);
    taken_.clear();
    if (!done) failure_.hold(env, std::move(done).error());
    return {};
  }

  Result<void> deliver_taken(napi_env env, napi_value controller) {
    napi_value fn;
    MORVEX_NAPI_TRY(napi_get_reference_value(env, enqueue_, &fn), "Call Function failed");
    const Enqueue enqueue{controller, fn};
    if constexpr (EnqueuingConverter<Converter, Item>) {
      return to_js_.enqueue_all(env, std::span<Item>(taken_), enqueue);
    } else {
      for (Item& item : taken_) {
        MORVEX_TRY(napi_value value, to_js_(env, std::move(item)));
        MORVEX_RETURN_IF_ERROR(enqueue(env, value));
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
  napi_ref enqueue_ = nullptr;
  napi_ref close_ = nullptr;
  napi_deferred waiting_ = nullptr;  // the promise of a pull whose wait is in progress
  std::vector<Item> taken_;  // the items of the pull in progress
  HeldError failure_;        // a failed conversion, reported by the next pull
};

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

  napi_value pull;
  napi_status status = napi_create_function(env, "pull", NAPI_AUTO_LENGTH, &Source::pull, source.get(), &pull);
  if (status != napi_ok) {
    delete holder;
    return fail(status, "Failed to create pull function");
  }
  status = napi_add_finalizer(
      env, pull, holder,
      [](napi_env env, void* data, void*) {
        std::unique_ptr<std::shared_ptr<Source>> owned(static_cast<std::shared_ptr<Source>*>(data));
        (*owned)->release(env);
      },
      nullptr, nullptr);
  if (status != napi_ok) {
    delete holder;
    return fail(status, "Failed to create pull function");
  }
  napi_value underlying;
  status = napi_create_object(env, &underlying);
  if (status == napi_ok) status = napi_set_named_property(env, underlying, "pull", pull);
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
