/*
 * Builds the one-line text of an error from its own status and reason; its cause is not included.
 */
#include "binding/error.h"

namespace morvex::binding {

std::string BindingError::describe() const {
  std::string out(status_name(status));
  if (!reason.empty()) {
    out.append(", ");
    out.append(reason);
  }
  return out;
}

}  // namespace morvex::binding
