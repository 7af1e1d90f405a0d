// Point: the point class that renders line protocol, and whose measurement and timestamp can be
// written. Its tag and field members are those of point_values.h, on a record of type "Point".
#include <string>

#include "client/enums.h"
#include "point/line_protocol.h"
#include "point/point_values.h"

namespace morvex::point {

using binding::Result;

namespace {

static_assert(static_cast<int>(TimeUnit::Second) == static_cast<int>(client::TimeUnitV2::Second) &&
              static_cast<int>(TimeUnit::Millisecond) == static_cast<int>(client::TimeUnitV2::Millisecond) &&
              static_cast<int>(TimeUnit::Microsecond) == static_cast<int>(client::TimeUnitV2::Microsecond) &&
              static_cast<int>(TimeUnit::Nanosecond) == static_cast<int>(client::TimeUnitV2::Nanosecond));
static_assert(std::is_same_v<DefaultTags, binding::TextMap>);

void finalize_point(napi_env env, void* data, void* hint) { binding::finalize_record<PointData>(env, data, hint); }

// Default tags enter the line as tag names and values do, so they are refused on the same terms.
// Of several offending names the least is reported, so the message does not depend on hash order.
Result<void> check_default_tags(const DefaultTags& tags) {
  const std::string* worst = nullptr;
  bool in_name = false;
  for (const auto& [name, value] : tags) {
    const bool bad_name = has_line_break(name);
    if ((bad_name || has_line_break(value)) && (worst == nullptr || name < *worst)) {
      worst = &name;
      in_name = bad_name;
    }
  }
  if (worst == nullptr) return {};
  std::string message = in_name ? "Default tag name `" : "Value of default tag `";
  message += name_for_message(*worst);
  message += "` contains a line feed or carriage return, which line protocol cannot carry";
  return binding::invalid_arg(std::move(message));
}

// The line of a call, rendered into one buffer per thread that keeps its capacity between calls.
std::string& line_buffer() {
  thread_local std::string buffer;
  return buffer;
}

Result<napi_value> to_line_protocol_member(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto call, binding::read_call_info<2>(env, info));
  MORVEX_TRY(PointData* const point, unwrap_point(env, call.self, cls));
  std::optional<TimeUnit> unit;
  if (!binding::is_nullish(env, call.args[0])) {
    MORVEX_TRY(client::TimeUnitV2 v2, client::time_unit_v2_from_js(env, call.args[0]));
    unit = static_cast<TimeUnit>(v2);
  }
  MORVEX_TRY(std::optional<DefaultTags> default_tags,
             binding::optional_argument(env, call.args[1], binding::text_map_from_js));
  if (default_tags) MORVEX_RETURN_IF_ERROR(check_default_tags(*default_tags));
  std::string& line = line_buffer();
  if (!render_line(*point, unit, default_tags ? &*default_tags : nullptr, line)) return binding::null_js(env);
  return binding::text_to_js(env, line);
}

// A non-empty text replaces the measurement; the empty text is ignored.
Result<napi_value> set_measurement(napi_env env, napi_callback_info info, const PointClass& cls) {
  MORVEX_TRY(auto call, binding::read_call_info<1>(env, info));
  MORVEX_TRY(PointData* const point, unwrap_point(env, call.self, cls));
  MORVEX_TRY(std::string measurement, measurement_from_js(env, call.args[0]));
  if (!measurement.empty()) point->measurement = std::move(measurement);
  return kUndefined;
}

void register_point_class() {
  std::vector<binding::ClassMember> list = shared_point_members<kPointClass>();
  list.push_back(binding::accessor("measurement", point_member<&members::get_measurement, kPointClass>,
                                   point_member<&set_measurement, kPointClass>));
  list.push_back(binding::accessor("timestamp", point_member<&members::get_timestamp, kPointClass>,
                                   point_member<&members::set_timestamp, kPointClass>));
  list.push_back(binding::method("toLineProtocol", point_member<&to_line_protocol_member, kPointClass>));
  binding::register_class(binding::export_rank::kPoint, kPointClass.record.name, "Point",
                          point_member<&members::construct, kPointClass>, std::move(list));
}

const binding::LoadTimeEntry kPointEntry(&register_point_class);

}  // namespace

const PointClass kPointClass{{"Point"}, &finalize_point};

}  // namespace morvex::point
