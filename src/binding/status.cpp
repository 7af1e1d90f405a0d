/*
 * Turns raw Node-API codes into BindingStatus and statuses into names, both bounded by the size of
 * one table.
 */
#include "binding/status.h"

#include <array>

namespace morvex::binding {

namespace {

// Indexed by the numeric value of BindingStatus, so the order must match the enum; 9 gives
// "GenericFailure".
constexpr std::array<std::string_view, 23> kNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

// 22 is the last code kept; 23 or -1 becomes Unknown.
BindingStatus status_from_code(int32_t code) {
  if (code >= 0 && code < static_cast<int32_t>(kNames.size())) return static_cast<BindingStatus>(code);
  return BindingStatus::Unknown;
}

// Unknown is 1024, past the table's end, so it takes the fallback. The views point at string
// literals and never dangle.
std::string_view status_name(BindingStatus status) {
  auto code = static_cast<int32_t>(status);
  if (code >= 0 && code < static_cast<int32_t>(kNames.size())) return kNames[code];
  return "Unknown";
}

}  // namespace morvex::binding
