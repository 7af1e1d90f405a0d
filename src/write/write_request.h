// `MorvexDbClient.write`: the lines of line protocol in one POST through the client's
// HttpWriteClient, settled as a promise.
#pragma once

#include <node_api.h>

#include <array>
#include <optional>
#include <string>

#include "binding/error.h"
#include "client/http_client.h"

namespace morvex::write {

// The outcome of a response status or of a failure before any response: 200 and 204 succeed;
// 401 is GenericFailure "Unauthorized"; any other status GenericFailure "Unknown"; a failure is
// Cancelled with an empty message ("Unauthorized" when it carries the status 401).
binding::Result<void> write_result_from_response(const client::HttpOutcome& outcome);

// The JavaScript method: converts `lines`, `database`, `options` and `org` (errors are thrown),
// returns the promise; the request is built and sent on the HTTP I/O thread. The receiver is held
// by a reference until the promise is settled.
binding::Result<napi_value> start_write(napi_env env, napi_value receiver, const std::array<napi_value, 4>& args);

}  // namespace morvex::write
