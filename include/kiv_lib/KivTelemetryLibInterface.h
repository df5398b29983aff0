// Records shared by the telemetry operations and the metric fetcher's bulk fetch. Plain data;
// no state, no lock.
#ifndef KIV_LIB_KIVTELEMETRYLIBINTERFACE_H_
#define KIV_LIB_KIVTELEMETRYLIBINTERFACE_H_

#include <cstdint>

#include "kiv/kiv.h"

// One field of one GPU or entity: what a telemetry operation or a bulk fetch is asked for.
typedef struct {
  uint32_t gpu_index;
  kiv_field_t field_id;
} kiv_gpu_field_t;

// One field value of one GPU or entity: the unit of bulk results and telemetry callbacks.
typedef struct {
  uint32_t gpu_index;
  kiv_field_value field_value;
} kiv_gpu_field_value_t;

// Receives values of a telemetry read: `count` records at `values`, with the `user_data` the
// reader was given, handed back unchanged. What it returns is ignored.
typedef kiv_status_t (*kiv_field_value_f)(kiv_gpu_field_value_t* values, uint32_t count,
                                          void* user_data);

#endif  // KIV_LIB_KIVTELEMETRYLIBINTERFACE_H_
