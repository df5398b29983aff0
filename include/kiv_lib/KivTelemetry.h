// A telemetry source: a library that serves a set of fields, or the telemetry module that stands
// for all of them. Implementations hold no lock and are not thread-safe: callers serialise every
// call (the watch table calls only while it holds its watch lock).
// Callbacks arrive synchronously on the caller's thread, inside the read, while the caller (the
// watch table) holds its watch lock, so a callback must not take that lock again.
#ifndef KIV_LIB_KIVTELEMETRY_H_
#define KIV_LIB_KIVTELEMETRY_H_

#include <cstdint>
#include <memory>

#include "kiv/kiv.h"
#include "kiv_lib/KivTelemetryLibInterface.h"

namespace jov {
namespace kiv {

class KivTelemetry {
 public:
  // Lists the field identifiers served. `field_ids` has room for 8192 entries; `*field_count`
  // is set to the number written.
  virtual kiv_status_t kiv_telemetry_fields_query(uint32_t* field_ids, uint32_t* field_count) = 0;
  // Reads the fields; values arrive through `callback` with `user_data`, before the call returns.
  // A library is never given more than 8192 fields in one call.
  virtual kiv_status_t kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields,
                                                      uint32_t fields_count,
                                                      kiv_field_value_f callback,
                                                      void* user_data) = 0;
  // Starts or stops watching the fields; a library gets all its fields of a request in one call.
  virtual kiv_status_t kiv_telemetry_fields_watch(kiv_gpu_field_t* fields,
                                                  uint32_t fields_count) = 0;
  virtual kiv_status_t kiv_telemetry_fields_unwatch(kiv_gpu_field_t* fields,
                                                    uint32_t fields_count) = 0;
  virtual ~KivTelemetry() {}
};

using KivTelemetryPtr = std::shared_ptr<KivTelemetry>;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVTELEMETRY_H_
