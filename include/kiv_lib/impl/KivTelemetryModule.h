// The telemetry module: one telemetry source over a list of telemetry libraries. Which library
// serves which field is fixed at construction; reads, watches and unwatches are split by library
// and passed on in list order. Holds no lock and is not thread-safe: callers serialise every call
// (the watch table holds its watch lock around each).
#ifndef KIV_LIB_IMPL_KIVTELEMETRYMODULE_H_
#define KIV_LIB_IMPL_KIVTELEMETRYMODULE_H_

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivTelemetry.h"

namespace jov {
namespace kiv {

class KivTelemetryModule : public KivTelemetry {
 public:
  // Asks each library for its fields; a field belongs to the first library in list order that
  // lists it, and a library whose query fails serves nothing. Null entries are dropped.
  explicit KivTelemetryModule(std::list<KivTelemetryPtr> telemetry_modules);

  // Every library's fields, in list order, at most 8192 (KIV_ST_MAX_LIMIT when there are more).
  kiv_status_t kiv_telemetry_fields_query(uint32_t* field_ids, uint32_t* field_count) override;
  // Fields no library serves come back after the library calls, in one callback, as
  // KIV_ST_NOT_SUPPORTED records. A null `fields` or `callback` is refused.
  kiv_status_t kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields, uint32_t fields_count,
                                              kiv_field_value_f callback,
                                              void* user_data) override;
  kiv_status_t kiv_telemetry_fields_watch(kiv_gpu_field_t* fields,
                                          uint32_t fields_count) override;
  kiv_status_t kiv_telemetry_fields_unwatch(kiv_gpu_field_t* fields,
                                            uint32_t fields_count) override;

 private:
  using FieldsByLibrary = std::map<KivTelemetry*, std::vector<kiv_gpu_field_t>>;

  // Groups the fields by serving library, each group in the order given; the others become
  // not-supported records.
  void get_fields_for_module(const kiv_gpu_field_t* fields, uint32_t fields_count,
                             FieldsByLibrary* fields_in_module,
                             std::vector<kiv_gpu_field_value_t>* unsupport_fields) const;
  // Calls `call(library, &group)` for each library with a group, in list order, once each;
  // answers the first status other than KIV_ST_OK.
  template <typename Call>
  kiv_status_t call_in_list_order(FieldsByLibrary* fields_in_module, Call call) const;

  using WholeCall = kiv_status_t (KivTelemetry::*)(kiv_gpu_field_t*, uint32_t);
  // Watch or unwatch: each library gets all its fields of the request in one call.
  kiv_status_t pass_on_whole(kiv_gpu_field_t* fields, uint32_t fields_count, WholeCall call);

  std::list<KivTelemetryPtr> telemetry_modules_;
  std::map<uint32_t, KivTelemetryPtr> fields_id_module_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVTELEMETRYMODULE_H_
