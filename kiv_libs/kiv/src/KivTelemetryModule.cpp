// The telemetry module: splits each request by the library that serves each field and merges
// what comes back.
#include "kiv_lib/impl/KivTelemetryModule.h"

#include <algorithm>
#include <string>
#include <utility>

#include "kiv_fields.h"
#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

// The most field identifiers a listing holds, and the most fields one library call carries, so
// that a library can size its buffers once.
constexpr uint32_t kMaxFields = 8192;

// The name for a log line; the number when the field table has no name for the identifier.
std::string field_name_or_number(kiv_field_t field_id) {
  // The field table is only asked for a name after is_field_valid accepts the identifier, and a
  // null name falls back to the plain number too.
  const char* name = is_field_valid(field_id) ? field_id_string(field_id) : nullptr;
  return name != nullptr ? std::string(name) : std::to_string(static_cast<uint32_t>(field_id));
}

// Only the first failure sticks: statuses OK, NOT_FOUND, UNKNOWN_ERROR in turn leave NOT_FOUND.
void keep_first_failure(kiv_status_t* result, kiv_status_t status) {
  if (*result == KIV_ST_OK) *result = status;
}

}  // namespace

KivTelemetryModule::KivTelemetryModule(std::list<KivTelemetryPtr> telemetry_modules)
    : telemetry_modules_(std::move(telemetry_modules)) {
  // Null libraries are dropped here, so every later loop can call through each entry without a
  // check.
  telemetry_modules_.remove(nullptr);
  // One buffer of kMaxFields is reused for every library's listing; a library whose listing fails
  // serves no field at all.
  std::vector<uint32_t> ids(kMaxFields);
  for (const KivTelemetryPtr& library : telemetry_modules_) {
    uint32_t count = 0;
    if (library->kiv_telemetry_fields_query(ids.data(), &count) != KIV_ST_OK) continue;
    // A library that reports more than the buffer holds is cut to kMaxFields, so the loop never
    // reads past the buffer.
    count = std::min(count, kMaxFields);
    for (uint32_t i = 0; i < count; ++i) fields_id_module_.emplace(ids[i], library);
  }
}

// The caller's array must hold kMaxFields identifiers, since listings are appended in library
// order up to that many.
kiv_status_t KivTelemetryModule::kiv_telemetry_fields_query(uint32_t* field_ids,
                                                            uint32_t* field_count) {
  if (field_count == nullptr || field_ids == nullptr) return KIV_ST_BAD_PARAMETER;
  *field_count = 0;
  kiv_status_t result = KIV_ST_OK;
  std::vector<uint32_t> ids(kMaxFields);
  for (const KivTelemetryPtr& library : telemetry_modules_) {
    uint32_t count = 0;
    if (library->kiv_telemetry_fields_query(ids.data(), &count) != KIV_ST_OK) continue;
    const uint32_t listed = std::min(count, kMaxFields);
    // *field_count never exceeds kMaxFields, so room cannot wrap; for listings of 5000 and 4000,
    // the second gets room 3192, takes 3192 and the result becomes KIV_ST_MAX_LIMIT.
    const uint32_t room = kMaxFields - *field_count;
    if (room < listed) result = KIV_ST_MAX_LIMIT;
    const uint32_t taken = std::min(listed, room);
    std::copy(ids.begin(), ids.begin() + taken, field_ids + *field_count);
    *field_count += taken;
  }
  return result;
}

// Fields are grouped by the library that serves their identifier, keeping their request order
// within a group; each field with no serving library becomes a value record with its GPU index and
// a NOT_SUPPORTED status.
void KivTelemetryModule::get_fields_for_module(
    const kiv_gpu_field_t* fields, uint32_t fields_count, FieldsByLibrary* fields_in_module,
    std::vector<kiv_gpu_field_value_t>* unsupport_fields) const {
  for (uint32_t i = 0; i < fields_count; ++i) {
    const kiv_gpu_field_t& field = fields[i];
    auto served = fields_id_module_.find(static_cast<uint32_t>(field.field_id));
    if (served != fields_id_module_.end()) {
      (*fields_in_module)[served->second.get()].push_back(field);
      continue;
    }
    KIV_LOG(2, "Unsupported field " << field_name_or_number(field.field_id));
    kiv_gpu_field_value_t record{};
    record.gpu_index = field.gpu_index;
    record.field_value.field_id = field.field_id;
    record.field_value.status = static_cast<int32_t>(KIV_ST_NOT_SUPPORTED);
    unsupport_fields->push_back(record);
  }
}

// Groups are walked in the order of telemetry_modules_, not the map's pointer order, so libraries
// are always asked in their configured order; the first failing status is returned and later
// groups are still called.
template <typename Call>
kiv_status_t KivTelemetryModule::call_in_list_order(FieldsByLibrary* fields_in_module,
                                                    Call call) const {
  kiv_status_t result = KIV_ST_OK;
  for (const KivTelemetryPtr& library : telemetry_modules_) {
    auto group = fields_in_module->find(library.get());
    if (group == fields_in_module->end()) continue;
    std::vector<kiv_gpu_field_t> fields = std::move(group->second);
    // Taken out, so that a library listed twice still gets its fields once.
    fields_in_module->erase(group);
    keep_first_failure(&result, call(library.get(), &fields));
  }
  return result;
}

kiv_status_t KivTelemetryModule::kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields,
                                                                uint32_t fields_count,
                                                                kiv_field_value_f callback,
                                                                void* user_data) {
  // Unserved fields are reported through the callback, so without one there is nowhere to
  // report them: refused before any library is asked.
  if (fields == nullptr || callback == nullptr) return KIV_ST_BAD_PARAMETER;
  FieldsByLibrary fields_in_module;
  std::vector<kiv_gpu_field_value_t> unsupport_fields;
  get_fields_for_module(fields, fields_count, &fields_in_module, &unsupport_fields);

  const kiv_status_t result = call_in_list_order(
      &fields_in_module, [&](KivTelemetry* library, std::vector<kiv_gpu_field_t>* group) {
        kiv_status_t first = KIV_ST_OK;
        const size_t total = group->size();
        // A group is passed on in slices of at most kMaxFields: 20000 fields go out as calls of
        // 8192, 8192 and 3616.
        for (size_t start = 0; start < total; start += kMaxFields) {
          const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kMaxFields, total - start));
          keep_first_failure(&first, library->kiv_telemetry_fields_value_get(
                                         group->data() + start, n, callback, user_data));
        }
        return first;
      });

  // Unsupported fields are reported in one callback call after every library has been asked.
  if (!unsupport_fields.empty()) {
    callback(unsupport_fields.data(), static_cast<uint32_t>(unsupport_fields.size()), user_data);
  }
  return result;
}

// Watch and unwatch hand each group over in one call without slicing; fields no library serves are
// only logged by get_fields_for_module and do not change the returned status.
kiv_status_t KivTelemetryModule::pass_on_whole(kiv_gpu_field_t* fields, uint32_t fields_count,
                                               WholeCall call) {
  if (fields == nullptr) return KIV_ST_BAD_PARAMETER;
  FieldsByLibrary fields_in_module;
  std::vector<kiv_gpu_field_value_t> unsupport_fields;
  get_fields_for_module(fields, fields_count, &fields_in_module, &unsupport_fields);
  return call_in_list_order(&fields_in_module,
                            [call](KivTelemetry* library, std::vector<kiv_gpu_field_t>* group) {
                              return (library->*call)(group->data(),
                                                      static_cast<uint32_t>(group->size()));
                            });
}

kiv_status_t KivTelemetryModule::kiv_telemetry_fields_watch(kiv_gpu_field_t* fields,
                                                            uint32_t fields_count) {
  return pass_on_whole(fields, fields_count, &KivTelemetry::kiv_telemetry_fields_watch);
}

kiv_status_t KivTelemetryModule::kiv_telemetry_fields_unwatch(kiv_gpu_field_t* fields,
                                                              uint32_t fields_count) {
  return pass_on_whole(fields, fields_count, &KivTelemetry::kiv_telemetry_fields_unwatch);
}

}  // namespace kiv
}  // namespace jov
