// The cache manager's implementation. cache_mutex_ guards sample_slab_, cache_samples_,
// cache_jobs_, job_starts_ and cache_health_; every public operation is thread-safe and holds it
// for its whole run (the logger's mutex is the only lock taken inside it).
#ifndef KIV_LIB_IMPL_KIVCACHEMANAGERIMPL_H_
#define KIV_LIB_IMPL_KIVCACHEMANAGERIMPL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kiv/kiv.h"
#include "kiv_lib/KivCacheManager.h"
#include "kiv_lib/impl/KivSampleRing.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

// Oldest first. A ring reused in place: the pass appends to and evicts from thousands of keys
// with different limits, and per-sample allocations would cost more than the rest of the pass.
using KivCacheSampleQueue = KivSampleRing;
using KivCacheSamples = std::map<KivFieldKey, KivCacheSampleQueue>;

// Running statistics of one field on one GPU of a job.
struct FieldSummaryStats {
  int64_t max_value = 0;
  int64_t min_value = 0;
  int64_t total_value = 0;
  double old_m = 0.0;
  double old_s = 0.0;
  double new_m = 0.0;
  double new_s = 0.0;
  uint64_t last_time = 0;  // ms
  uint64_t count = 0;
};

// One GPU of a job. The *_init counters hold the gauge at start and, once the job is stopped,
// the difference stop - start (0 for a counter not read at the stop).
struct GpuSummaryStats {
  uint64_t energy_consumed = 0;     // whole joules
  uint64_t energy_remainder_nj = 0; // the part of the exact sum below one joule, in nanojoules
  uint64_t energy_last_time = 0;    // ms
  uint64_t ecc_correct_init = 0;
  uint64_t ecc_uncorrect_init = 0;
  uint32_t pcie_lc_perf_other_end_recovery_count_init = 0;
  uint32_t pcie_nak_sent_count_acc_init = 0;
  uint32_t pcie_nak_rcvd_count_acc_init = 0;
  std::map<kiv_field_t, FieldSummaryStats> field_summaries;
};

struct KivJobStatsCacheEntry {
  uint64_t start_time = 0;  // s
  uint64_t end_time = 0;    // s; 0 while the job runs
  uint64_t start_order = 0;
  std::map<uint32_t, GpuSummaryStats> gpu_stats;
  uint32_t num_processes = 0;
  kiv_process_status_info_t processes[KIV_MAX_NUM_JOB_PROCESSES] = {};
  std::map<uint32_t, uint32_t> pid_to_index;
};

using KivJobStatsCache = std::map<std::string, KivJobStatsCacheEntry>;
using KivHealthStatsCache = std::map<kiv_gpu_group_t, std::map<KivFieldKey, KivCacheSampleQueue>>;

class KivCacheManagerImpl : public KivCacheManager {
 public:
  // Wall-clock time in ms since the epoch. Called with and without cache_mutex_ held, so it must
  // be safe from any thread.
  using WallClock = std::function<uint64_t()>;

  static constexpr size_t kMaxJobs = 256;
  static constexpr size_t kMaxHealthSamples = 300;

  KivCacheManagerImpl();
  // For tests that need exact ages and end times; an empty clock means the system clock.
  explicit KivCacheManagerImpl(WallClock clock);
  ~KivCacheManagerImpl() override;

  kiv_status_t kiv_field_get_latest_value(uint32_t gpu_index, kiv_field_t field,
                                          kiv_field_value* value) override;
  kiv_status_t kiv_field_get_value_since(uint32_t gpu_index, kiv_field_t field,
                                         uint64_t since_time_stamp,
                                         uint64_t* next_since_time_stamp,
                                         kiv_field_value* value) override;
  kiv_status_t kiv_update_cache(uint32_t gpu_index, const kiv_field_value& value) override;
  kiv_status_t evict_cache(uint32_t gpu_index, kiv_field_t field_id, uint64_t max_keep_samples,
                           double max_keep_age) override;
  std::string get_cache_stats() override;

  kiv_status_t kiv_job_get_stats(const char* jobId, const kiv_gpu_gauges_t& gpu_gauges,
                                 kiv_job_info_t* p_job_info) override;
  kiv_status_t kiv_job_start_stats(const char* job_id, const kiv_group_info_t& ginfo,
                                   const kiv_field_group_info_t& finfo,
                                   const kiv_gpu_gauges_t& gpu_gauges) override;
  kiv_status_t kiv_job_stop_stats(const char* job_id, const kiv_gpu_gauges_t& gpu_gauges) override;
  kiv_status_t kiv_update_job_stats(uint32_t gpu_index, const std::string& job_id,
                                    const kiv_field_value& value) override;
  kiv_status_t kiv_job_remove(const char* job_id) override;
  kiv_status_t kiv_job_remove_all() override;
  void evict_jobs() override;

  kiv_status_t kiv_health_set(kiv_gpu_group_t group_id, uint32_t gpu_index,
                              const kiv_field_value& value) override;
  kiv_status_t kiv_health_get_values(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                     kiv_field_t field_id, uint64_t start_timestamp,
                                     uint64_t end_timestamp, kiv_field_value* start_value,
                                     kiv_field_value* end_value) override;
  kiv_status_t kiv_health_clear(kiv_gpu_group_t group_id) override;
  kiv_status_t kiv_update_health_stats(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                       const kiv_field_value& value) override;

 private:
  uint64_t now_ms() const;
  uint64_t now_seconds() const { return now_ms() / 1000; }

  // Caller holds cache_mutex_. The key's samples, created empty when `create` is set, else
  // cache_samples_.end() for an unknown key. The watch table's pass and clean-up go through the
  // keys in order, so the key after the last one found is tried before a search from the root.
  KivCacheSamples::iterator find_samples(const KivFieldKey& key, bool create);
  // Caller holds cache_mutex_. cache_jobs_.end() when no job is stopped.
  KivJobStatsCache::iterator oldest_stopped_job();

  static bool set_summary(const FieldSummaryStats& stats, kiv_stats_summary_t* gpu,
                          kiv_stats_summary_t* summary, int64_t adjuster);
  static void set_average_summary(kiv_stats_summary_t* summary, uint32_t num_gpus);

  // The samples' first room; declared first, as every ring below gives its room back to it.
  KivSampleSlab sample_slab_;
  // Keys are never erased, so the remembered position stays valid.
  KivCacheSamples cache_samples_;
  KivCacheSamples::iterator last_samples_ = cache_samples_.end();
  KivJobStatsCache cache_jobs_;
  uint64_t job_starts_ = 0;
  KivHealthStatsCache cache_health_;
  std::mutex cache_mutex_;
  const WallClock clock_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVCACHEMANAGERIMPL_H_
