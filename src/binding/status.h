// The status of a binding operation: Node-API's status list, by name.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvex::binding {

// Codes 0 to 22 are Node-API's own (napi_status); every other code is Unknown.
enum class BindingStatus : int32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// Maps a raw Node-API status code: 0 to 22 keep their value, anything else is Unknown.
BindingStatus status_from_code(int32_t code);

// The status's name as JavaScript sees it in an error's `code` ("InvalidArg", "Unknown", ...).
std::string_view status_name(BindingStatus status);

}  // namespace morvex::binding
