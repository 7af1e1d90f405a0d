#include "binding/wrap.h"

#include <bit>
#include <cstdint>
#include <vector>

#include "binding/js.h"

namespace morvex::binding {

namespace {

thread_local bool t_factory_flag = false;

struct Wrapped {
  void* record = nullptr;  // null: a free slot
  napi_ref reference = nullptr;  // made by napi_wrap (weak), deleted by the finalizer
  const RecordType* type = nullptr;
};

// The table of wrapped objects: record address to its wrap. Open addressing with linear probing
// in one array, so that entering and removing a record allocates nothing in the common case: a
// program that makes many short-lived points enters and removes one record per point, and the
// finalizers that remove them run only once the JavaScript code yields to the event loop.
class WrapTable {
 public:
  void insert(const Wrapped& entry) {
    if ((size_ + 1) * 2 > slots_.size()) resize(slots_.empty() ? 64 : slots_.size() * 2);
    size_t i = home(entry.record);
    while (slots_[i].record != nullptr && slots_[i].record != entry.record) i = next(i);
    if (slots_[i].record == nullptr) ++size_;
    slots_[i] = entry;
  }

  const Wrapped* find(void* record) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(record);; i = next(i)) {
      if (slots_[i].record == record) return &slots_[i];
      if (slots_[i].record == nullptr) return nullptr;
    }
  }

  // Removes the entry of `record` and gives it (an empty entry when there is none).
  Wrapped erase(void* record) {
    if (slots_.empty()) return {};
    size_t i = home(record);
    while (slots_[i].record != record) {
      if (slots_[i].record == nullptr) return {};
      i = next(i);
    }
    const Wrapped removed = slots_[i];
    // Backward-shift deletion: move later entries of the probe run into the hole, so that no
    // lookup stops early at it.
    for (size_t hole = i, j = next(i);; j = next(j)) {
      if (slots_[j].record == nullptr) {
        slots_[hole] = {};
        break;
      }
      const size_t want = home(slots_[j].record);
      // Entry j may move to `hole` unless its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    --size_;
    if (slots_.size() > 1024 && size_ * 8 < slots_.size()) resize(slots_.size() / 2);
    return removed;
  }

 private:
  size_t home(const void* record) const {
    // Records are at least 16-byte aligned: the low bits carry nothing.
    const uint64_t h = (reinterpret_cast<uintptr_t>(record) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> (64 - std::countr_zero(slots_.size())));
  }
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void resize(size_t capacity) {
    std::vector<Wrapped> old(capacity);
    old.swap(slots_);
    size_ = 0;
    for (const Wrapped& entry : old) {
      if (entry.record != nullptr) insert(entry);
    }
  }

  std::vector<Wrapped> slots_;  // a power of two in size, at most half full
  size_t size_ = 0;
};

// One per JavaScript thread; heap-held so that finalizers running at the end of the environment
// still find it.
WrapTable& wrap_table() {
  thread_local auto* table = new WrapTable();
  return *table;
}

// The wrap entered or unwrapped last on this thread: the next call on the same object (a point's
// setters called one after another) is recognized by comparing it with the wrap's own weak
// reference, which costs less than unwrapping it again.
thread_local Wrapped t_last;

}  // namespace

bool factory_flag() { return t_factory_flag; }

// Restores the flag it found, so that a factory called from inside another factory's object
// creation (by a subclass constructor) leaves the outer creation's flag set.
FactoryScope::FactoryScope() : previous_(t_factory_flag) { t_factory_flag = true; }
FactoryScope::~FactoryScope() { t_factory_flag = previous_; }

Result<void> attach_record(napi_env env, napi_value object, void* record, void (*release)(void*), napi_finalize finalize,
                           const RecordType& type, std::string_view member) {
  auto failure = [member](napi_status status) {
    return napi_failure(status, "Failed to initialize class `" + std::string(member) + "`");
  };
  napi_ref reference = nullptr;
  napi_status status = napi_wrap(env, object, record, finalize, nullptr, &reference);
  if (status != napi_ok) {
    release(record);
    return failure(status);
  }
  const Wrapped entry{record, reference, &type};
  wrap_table().insert(entry);
  t_last = entry;
  return {};
}

void forget_record(napi_env env, void* record) {
  const Wrapped removed = wrap_table().erase(record);
  if (removed.record == nullptr) return;
  if (t_last.record == record) t_last = {};
  napi_delete_reference(env, removed.reference);
}

void* unwrap_untyped(napi_env env, napi_value object, const RecordType& type, BindingError* error) {
  // The message is made only on failure: this runs at the start of every method call.
  auto failure = [&type](BindingStatus status) {
    return BindingError(status, std::string("Failed to unwrap exclusive reference of `") + type.name +
                                    "` type from napi value");
  };
  // The object of the last call: its weak reference still reaches it (it cannot have been
  // collected while `object` holds it), and a wrap never changes.
  if (t_last.record != nullptr) {
    napi_value last = nullptr;
    bool same = false;
    if (napi_get_reference_value(env, t_last.reference, &last) == napi_ok && last != nullptr &&
        napi_strict_equals(env, last, object, &same) == napi_ok && same) {
      if (t_last.type == &type) return t_last.record;
      *error = failure(BindingStatus::InvalidArg);
      return nullptr;
    }
  }
  // Unwrap first: it refuses a value that is no object without leaving an exception pending.
  void* record = nullptr;
  napi_status status = napi_unwrap(env, object, &record);
  if (status != napi_ok) {
    *error = failure(status_from_code(status));
    return nullptr;
  }
  // The table also refuses a record that another module wrapped.
  const Wrapped* entry = wrap_table().find(record);
  if (entry == nullptr || entry->type != &type) {
    *error = failure(BindingStatus::InvalidArg);
    return nullptr;
  }
  t_last = *entry;
  return record;
}

}  // namespace morvex::binding
