// The watch table: which fields of which GPUs are read, how often and how long their samples are
// kept, with the job statistics and health watches built on it. Every operation is safe from any
// thread. Lock order: the job lock and the health lock first, then the watch lock, then the group
// settings' and the cache manager's locks, the logger's last. The update pass holds the watch lock
// while the telemetry module calls back with values; a listen waits for events without any lock.
#ifndef KIV_LIB_KIVWATCHTABLE_H_
#define KIV_LIB_KIVWATCHTABLE_H_

#include <cstdint>
#include <memory>

#include "kiv/kiv.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

class KivWatchTable {
 public:
  // One update pass: fetches the due fields and stores each good value in the sample cache and
  // in every running job and health watch that covers its pair; clean-up at most once a second.
  virtual kiv_status_t kiv_field_update_all() = 0;
  // Waits at most timeout_ms for device events and stores them like fetched values; an event
  // stamped ahead of the table's clock counts as stamped now.
  virtual kiv_status_t kiv_field_listen_notif(uint32_t timeout_ms) = 0;

  // Job statistics: one job per GPU group at a time, watching the system field group.
  virtual kiv_status_t kiv_job_start_stats(kiv_gpu_group_t group_id, const char* job_id,
                                           uint64_t update_freq,
                                           const kiv_gpu_gauges_t& gpu_gauges) = 0;
  virtual kiv_status_t kiv_job_stop_stats(const char* job_id,
                                          const kiv_gpu_gauges_t& gpu_gauge) = 0;
  virtual kiv_status_t kiv_job_remove(const char* job_id) = 0;
  virtual kiv_status_t kiv_job_remove_all() = 0;

  // Field watches. update_freq in microseconds, max_keep_age in seconds (a NaN or negative age is
  // refused with KIV_ST_BAD_PARAMETER).
  virtual kiv_status_t kiv_field_watch(kiv_gpu_group_t group_id, kiv_field_grp_t field_group_id,
                                       uint64_t update_freq, double max_keep_age,
                                       uint32_t max_keep_samples) = 0;
  virtual kiv_status_t kiv_field_unwatch(kiv_gpu_group_t group_id,
                                         kiv_field_grp_t field_group_id) = 0;

  // Health watches: components is a set of kiv_health_system_t bits.
  virtual kiv_status_t kiv_health_set(kiv_gpu_group_t group_id, unsigned int components) = 0;
  virtual kiv_status_t kiv_health_get(kiv_gpu_group_t group_id, unsigned int* components) = 0;
  virtual kiv_status_t kiv_health_check(kiv_gpu_group_t group_id,
                                        kiv_health_response_t* response) = 0;
  virtual kiv_status_t kiv_health_clear(kiv_gpu_group_t group_id) = 0;

  virtual ~KivWatchTable() {}
};

using KivWatchTablePtr = std::shared_ptr<KivWatchTable>;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVWATCHTABLE_H_
