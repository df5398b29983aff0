// The metric fetcher: field identifiers of a GPU or partition instance turned into field values.
// Locking is the implementation's: fetch_smi_field and bulk_fetch_smi_fields are safe from any
// thread; acquire_smi_handle, delete_smi_handle and fetches of event-counter fields share the
// counters without a lock, so callers serialise those.
#ifndef KIV_LIB_KIVMETRICFETCHER_H_
#define KIV_LIB_KIVMETRICFETCHER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivTelemetryLibInterface.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

class KivMetricFetcher {
 public:
  // Creates and starts the event counter of an event-counter field; any other field is a no-op.
  virtual kiv_status_t acquire_smi_handle(KivFieldKey fk) = 0;
  // Stops and destroys the counter that acquire_smi_handle created.
  virtual kiv_status_t delete_smi_handle(KivFieldKey fk) = 0;
  // One field of one GPU or entity into *value (cleared and preset to not supported first).
  virtual kiv_status_t fetch_smi_field(uint32_t gpu_index, kiv_field_t field_id,
                                       kiv_field_value* value) = 0;
  // The good values of the requested fields that the metrics record serves, appended to results.
  virtual kiv_status_t bulk_fetch_smi_fields(kiv_gpu_field_t* fields, uint32_t fields_count,
                                             std::vector<kiv_gpu_field_value_t>& results) = 0;
  virtual ~KivMetricFetcher() {}
};

typedef std::shared_ptr<KivMetricFetcher> KivMetricFetcherPtr;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVMETRICFETCHER_H_
