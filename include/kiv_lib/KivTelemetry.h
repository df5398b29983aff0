// A telemetry source: a telemetry library or the telemetry module that fans out to them.
// Callbacks arrive synchronously, before kiv_telemetry_fields_value_get returns, on the caller's
// thread and while the caller's locks (the watch table's watch lock) are held: a callback must not
// call back into the caller's locked operations.
#ifndef KIV_LIB_KIVTELEMETRY_H_
#define KIV_LIB_KIVTELEMETRY_H_

#include <cstdint>
#include <memory>

#include "kiv/kiv.h"
#include "kiv_lib/KivTelemetryLibInterface.h"

// Receives read values; user_data is handed back as given. Its status is ignored.
typedef kiv_status_t (*kiv_field_value_f)(kiv_gpu_field_value_t* values, uint32_t num_values,
                                          void* user_data);

namespace jov {
namespace kiv {

class KivTelemetry {
 public:
  virtual kiv_status_t kiv_telemetry_fields_query(uint32_t* field_ids, uint32_t* field_count) = 0;
  virtual kiv_status_t kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields,
                                                      uint32_t fields_count,
                                                      kiv_field_value_f callback,
                                                      void* user_data) = 0;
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
