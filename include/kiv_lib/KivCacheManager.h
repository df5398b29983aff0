// The cache manager: cached samples per (GPU, field), job statistics and health values behind one
// interface. Every operation is thread-safe; an implementation serialises them on one lock.
#ifndef KIV_LIB_KIVCACHEMANAGER_H_
#define KIV_LIB_KIVCACHEMANAGER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kiv/kiv.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

class KivCacheManager {
 public:
  // Sample cache. Reads write field_id, ts, type and value of the caller's record, never status.
  virtual kiv_status_t kiv_field_get_latest_value(uint32_t gpu_index, kiv_field_t field,
                                                  kiv_field_value* value) = 0;
  // Oldest sample at or after since_time_stamp; *next_since_time_stamp is where the next read
  // starts, always past the time stamp returned.
  virtual kiv_status_t kiv_field_get_value_since(uint32_t gpu_index, kiv_field_t field,
                                                 uint64_t since_time_stamp,
                                                 uint64_t* next_since_time_stamp,
                                                 kiv_field_value* value) = 0;
  virtual kiv_status_t kiv_update_cache(uint32_t gpu_index, const kiv_field_value& value) = 0;
  // Keeps at most max_keep_samples of the newest samples, then drops those older than
  // max_keep_age seconds. A key's room may outlast its samples until an eviction finds the key
  // still empty.
  virtual kiv_status_t evict_cache(uint32_t gpu_index, kiv_field_t field_id,
                                   uint64_t max_keep_samples, double max_keep_age) = 0;
  virtual std::string get_cache_stats() = 0;

  // Job statistics.
  virtual kiv_status_t kiv_job_get_stats(const char* jobId, const kiv_gpu_gauges_t& gpu_gauges,
                                         kiv_job_info_t* p_job_info) = 0;
  virtual kiv_status_t kiv_job_start_stats(const char* job_id, const kiv_group_info_t& ginfo,
                                           const kiv_field_group_info_t& finfo,
                                           const kiv_gpu_gauges_t& gpu_gauges) = 0;
  virtual kiv_status_t kiv_job_stop_stats(const char* job_id,
                                          const kiv_gpu_gauges_t& gpu_gauges) = 0;
  virtual kiv_status_t kiv_update_job_stats(uint32_t gpu_index, const std::string& job_id,
                                            const kiv_field_value& value) = 0;
  virtual kiv_status_t kiv_job_remove(const char* job_id) = 0;
  virtual kiv_status_t kiv_job_remove_all() = 0;
  virtual void evict_jobs() = 0;

  // Health values per GPU group.
  virtual kiv_status_t kiv_health_set(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                      const kiv_field_value& value) = 0;
  virtual kiv_status_t kiv_health_get_values(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                             kiv_field_t field_id, uint64_t start_timestamp,
                                             uint64_t end_timestamp, kiv_field_value* start_value,
                                             kiv_field_value* end_value) = 0;
  virtual kiv_status_t kiv_health_clear(kiv_gpu_group_t group_id) = 0;
  virtual kiv_status_t kiv_update_health_stats(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                               const kiv_field_value& value) = 0;

  virtual ~KivCacheManager() {}
};

using KivCacheManagerPtr = std::shared_ptr<KivCacheManager>;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVCACHEMANAGER_H_
