// The health judgement: the six component checks of one GPU over their windows, and the incident
// list of a response. It holds no lock and no state of its own beyond its collaborators, so it is
// as thread-safe as the metric fetcher and the cache manager it reads (both are safe from any
// thread); the caller owns the response and the week readings it passes in.
#ifndef KIV_LIB_IMPL_KIVHEALTHJUDGE_H_
#define KIV_LIB_IMPL_KIVHEALTHJUDGE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivCacheManager.h"
#include "kiv_lib/KivMetricFetcher.h"

namespace jov {
namespace kiv {

// One reading of the retired-page count with the time it was taken (ms since the epoch).
struct KivHealthReading {
  uint64_t ts_ms;
  int64_t value;
};

// Per GPU, the retired-page readings a health watch keeps for the weekly window, oldest first:
// the health values cache holds only its last few minutes.
using KivWeekReadings = std::map<uint32_t, std::vector<KivHealthReading>>;

class KivHealthJudge {
 public:
  // Wall-clock time in ms since the epoch; must be safe from any thread. Empty: the system clock.
  using WallClock = std::function<uint64_t()>;
  // The length of the retired-page window.
  static constexpr uint64_t kWeekMs = 604800000;

  // Either collaborator may be empty: without a fetcher every reading is not supported, without
  // a cache there is no history.
  KivHealthJudge(const KivMetricFetcherPtr& metric_fetcher, const KivCacheManagerPtr& cache_mgr,
                 WallClock clock);

  uint64_t now_ms() const;

  // Current reading of one field; *value always names the field.
  kiv_status_t read_current(uint32_t gpu_index, kiv_field_t field, kiv_field_value* value) const;

  // Judges each GPU in order by the components set, resetting the response's result and count
  // first. KIV_ST_MAX_LIMIT as soon as the incident list is full; any other answer of a
  // component's check only ends that component for that GPU.
  kiv_status_t check(kiv_gpu_group_t group_id, uint32_t components,
                     const std::vector<uint32_t>& gpus, const KivWeekReadings& week,
                     kiv_health_response_t* response) const;

  // One component's check of one GPU: KIV_ST_OK, a failed read's status, or KIV_ST_MAX_LIMIT
  // when the incident it added filled the list.
  kiv_status_t check_component(kiv_health_system_t component, kiv_gpu_group_t group_id,
                               uint32_t gpu_index, const KivWeekReadings& week,
                               kiv_health_response_t* response) const;

 private:
  kiv_status_t get_start_end_values(kiv_gpu_group_t group_id, uint32_t gpu_index, kiv_field_t field,
                                    uint64_t start_timestamp, kiv_field_value* start_value,
                                    kiv_field_value* end_value) const;
  // Growth of a counter over the window ending now; a counter that went down was restarted.
  kiv_status_t window_growth(kiv_gpu_group_t group_id, uint32_t gpu_index, kiv_field_t field,
                             uint64_t window_ms, uint64_t* growth) const;
  // The weekly window's growth: it starts from the newest kept reading at or before its start.
  kiv_status_t week_growth(kiv_gpu_group_t group_id, uint32_t gpu_index,
                           const KivWeekReadings& week, uint64_t* growth) const;
  // Fills the next incident; true when the list is full afterwards.
  bool add_health_incident(uint32_t gpu_index, kiv_health_system_t component,
                           kiv_health_result_t health, uint32_t err_code,
                           const std::string& err_msg, kiv_health_response_t* response) const;
  kiv_status_t raise_incident(uint32_t gpu_index, kiv_health_system_t component,
                              kiv_health_result_t health, uint32_t err_code,
                              const std::string& err_msg, kiv_health_response_t* response) const;
  kiv_status_t pcie_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                          kiv_health_response_t* response) const;
  kiv_status_t torv_check(uint32_t gpu_index, kiv_health_response_t* response) const;
  kiv_status_t memory_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                            const KivWeekReadings& week, kiv_health_response_t* response) const;
  kiv_status_t eeprom_check(uint32_t gpu_index, kiv_health_response_t* response) const;
  kiv_status_t throttle_check(kiv_gpu_group_t group_id, uint32_t gpu_index, kiv_field_t field,
                              kiv_health_system_t component, uint32_t code, const char* cause,
                              kiv_health_response_t* response) const;

  const KivMetricFetcherPtr metric_fetcher_;
  const KivCacheManagerPtr cache_mgr_;
  const WallClock clock_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVHEALTHJUDGE_H_
