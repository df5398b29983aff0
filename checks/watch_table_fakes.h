// Fakes of the watch table's collaborators shared by check_status_codes and kiv_update_bench:
// whole GPUs without partitions, a module manager that hands out one telemetry module, and a
// metric fetcher of current readings set by hand. Each fake guards its own state with its own
// mutex (or atomics), so every call is safe from any thread.
#ifndef CHECKS_WATCH_TABLE_FAKES_H_
#define CHECKS_WATCH_TABLE_FAKES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kiv/kiv.h"
#include "kiv_lib/KivMetricFetcher.h"
#include "kiv_lib/KivModuleMgr.h"
#include "kiv_lib/KivPartition.h"
#include "kiv_lib/KivTelemetry.h"
#include "kiv_lib/kiv_common.h"

namespace watch_fakes {

inline kiv_field_value int_value(kiv_field_t field, int64_t v, int32_t status = 0,
                                 uint64_t ts = 0) {
  kiv_field_value value;
  std::memset(&value, 0, sizeof(value));
  value.field_id = field;
  value.status = status;
  value.ts = ts;
  value.type = INTEGER;
  value.value.l_int = v;
  return value;
}

// Every entity is a whole GPU without partitions.
class WholeGpus : public jov::kiv::KivPartition {
 public:
  kiv_status_t kiv_instance_profile_get_impl(uint32_t, kiv_instance_resource_type_t,
                                             kiv_resource_profile_t*) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_get_num_partition_impl(uint32_t, uint16_t* num_partition) override {
    *num_partition = 1;
    return KIV_ST_OK;
  }
};

class FakeModuleMgr : public jov::kiv::KivModuleMgr {
 public:
  kiv_status_t load_modules() override { return KIV_ST_OK; }
  kiv_status_t unload_modules() override { return KIV_ST_OK; }
  jov::kiv::KivTelemetryPtr get_telemetry_module() override { return telemetry; }
  jov::kiv::KivTelemetryPtr telemetry;
};

// Current readings by (GPU, field), stamped with `clock` when one is given. Like the real fetcher,
// a reading it cannot give answers KIV_ST_SMI_ERROR with the value's status set: the service's
// not-supported status for the health fields, the library's (2) for the others. `failing`
// readings fail with another library status.
class FakeFetcher : public jov::kiv::KivMetricFetcher {
 public:
  kiv_status_t acquire_smi_handle(KivFieldKey) override { return KIV_ST_OK; }
  kiv_status_t delete_smi_handle(KivFieldKey) override { return KIV_ST_OK; }
  kiv_status_t fetch_smi_field(uint32_t gpu_index, kiv_field_t field_id,
                               kiv_field_value* value) override {
    if (read_delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(read_delay_us));
    const uint64_t ts = clock != nullptr ? clock->load() : 0;
    std::lock_guard<std::mutex> lock(mutex);
    const bool health_field =
        field_id >= KIV_HEALTH_TORV_ERROR && field_id <= KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT;
    *value =
        int_value(field_id, 0,
                  health_field ? static_cast<int32_t>(KIV_ST_NOT_SUPPORTED) : kSmiNotSupported, ts);
    const KivFieldKey key{gpu_index, field_id};
    if (failing.count(key) != 0) {
      value->status = kSmiOtherFailure;
      return KIV_ST_SMI_ERROR;
    }
    auto it = current.find(key);
    if (it == current.end()) return KIV_ST_SMI_ERROR;
    *value = int_value(field_id, it->second, 0, ts);
    return KIV_ST_OK;
  }
  kiv_status_t bulk_fetch_smi_fields(kiv_gpu_field_t*, uint32_t,
                                     std::vector<kiv_gpu_field_value_t>&) override {
    return KIV_ST_NOT_SUPPORTED;
  }

  void set(uint32_t gpu, kiv_field_t field, int64_t reading) {
    std::lock_guard<std::mutex> lock(mutex);
    current[KivFieldKey{gpu, field}] = reading;
  }

  static constexpr int32_t kSmiNotSupported = 2;
  static constexpr int32_t kSmiOtherFailure = 5;
  std::mutex mutex;
  std::map<KivFieldKey, int64_t> current;
  std::set<KivFieldKey> failing;
  std::atomic<int> read_delay_us{0};
  const std::atomic<uint64_t>* clock = nullptr;
};

}  // namespace watch_fakes

#endif  // CHECKS_WATCH_TABLE_FAKES_H_
