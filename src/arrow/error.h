// ArrowError: the error of every fallible operation of the Arrow layer, and ArrowResult<T>.
#pragma once

#include <string>

#include "base/expected.h"

namespace morvex::arrow {

enum class ErrorCode {
  // The bytes break the format: bad framing, a failed verification, a buffer outside the body,
  // inconsistent lengths, offsets or type ids.
  Invalid,
  // Valid Arrow, but a feature this layer does not read (compressed bodies, big-endian data, tensors).
  NotSupported,
};

struct ArrowError {
  ErrorCode code = ErrorCode::Invalid;
  // Says what was expected and what was found ("Expected ... but found ...").
  std::string message;
};

template <class T>
using ArrowResult = Expected<T, ArrowError>;

inline ArrowError invalid(std::string message) { return ArrowError{ErrorCode::Invalid, std::move(message)}; }
inline ArrowError not_supported(std::string message) { return ArrowError{ErrorCode::NotSupported, std::move(message)}; }

}  // namespace morvex::arrow
