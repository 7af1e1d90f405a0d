// BindingError: the error of every binding operation, and Result<T>, the value-or-error that
// fallible operations return. Turned into a JavaScript Error only at the boundary (js.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "binding/status.h"

namespace morvex::binding {

struct BindingError {
  BindingStatus status = BindingStatus::GenericFailure;
  std::string reason;
  // What led to this error; reaches JavaScript as the error's "cause".
  std::shared_ptr<const BindingError> cause;

  BindingError() = default;
  BindingError(BindingStatus s, std::string r) : status(s), reason(std::move(r)) {}
  BindingError(BindingStatus s, std::string r, BindingError inner)
      : status(s), reason(std::move(r)), cause(std::make_shared<const BindingError>(std::move(inner))) {}

  // The same error with `suffix` appended to its reason (" on WriteOptions.noSync").
  BindingError with_suffix(std::string_view suffix) && {
    reason.append(suffix);
    return std::move(*this);
  }

  // "<StatusName>, <reason>", or the status name alone when the reason is empty.
  std::string describe() const;
};

template <class T>
using Result = Expected<T, BindingError>;

inline BindingError generic_failure(std::string reason) {
  return BindingError(BindingStatus::GenericFailure, std::move(reason));
}
inline BindingError invalid_arg(std::string reason) {
  return BindingError(BindingStatus::InvalidArg, std::move(reason));
}

}  // namespace morvex::binding
