// The watch table's implementation. Locks, always taken in this order: health_mutex_ (serialises
// health set and clear) or job_mutex_ (serialises the job operations), never both; then
// watch_mutex_, which guards watch_table_, watch_pairs_, job_watch_table_, fields_to_watch_,
// health_watch_table_ and due_fields_ and is held for a whole watch, unwatch, update pass (with the
// telemetry callbacks and the clean-up inside it) and event store; then the group settings' and
// the cache manager's own locks; the logger's last. A listen waits for events without any lock.
// Every public operation is thread-safe.
#ifndef KIV_LIB_IMPL_KIVWATCHTABLEIMPL_H_
#define KIV_LIB_IMPL_KIVWATCHTABLEIMPL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivCacheManager.h"
#include "kiv_lib/KivGroupSettings.h"
#include "kiv_lib/KivMetricFetcher.h"
#include "kiv_lib/KivModuleMgr.h"
#include "kiv_lib/KivNotification.h"
#include "kiv_lib/KivTelemetry.h"
#include "kiv_lib/KivWatchTable.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

// The settings of one watch, or the merged settings of one watched field.
struct FieldSettings {
  uint64_t update_freq;  // microseconds
  uint32_t max_keep_samples;
  double max_keep_age;  // seconds
  bool is_watching;
  uint64_t last_update_time;  // ms since the epoch: field fetched or received / watch ended
};

struct JobWatchTableEntry {
  uint32_t group_id;
  std::vector<KivFieldKey> fields;
  uint64_t start_order;
};

struct HealthWatchTableEntry {
  uint32_t components;
  kiv_field_grp_t field_group_id;
  std::vector<KivFieldKey> fields;
};

class KivWatchTableImpl : public KivWatchTable {
 public:
  // Wall-clock time in ms since the epoch; must be safe from any thread.
  using WallClock = std::function<uint64_t()>;

  // Any collaborator may be empty: without a module manager nothing is fetched, without a
  // notification source there are no events, without a cache manager nothing is stored and
  // without a metric fetcher health reads answer not supported.
  KivWatchTableImpl(const KivGroupSettingsPtr& group_settings, const KivCacheManagerPtr& cache_mgr,
                    const KivMetricFetcherPtr& metric_fetcher, const KivModuleMgrPtr& module_mgr,
                    const KivNotificationPtr& notif);
  // For tests that need to step time; an empty clock means the system clock.
  KivWatchTableImpl(const KivGroupSettingsPtr& group_settings, const KivCacheManagerPtr& cache_mgr,
                    const KivMetricFetcherPtr& metric_fetcher, const KivModuleMgrPtr& module_mgr,
                    const KivNotificationPtr& notif, WallClock clock);
  ~KivWatchTableImpl() override;

  kiv_status_t kiv_field_update_all() override;
  kiv_status_t kiv_field_listen_notif(uint32_t timeout_ms) override;

  kiv_status_t kiv_job_start_stats(kiv_gpu_group_t group_id, const char* job_id,
                                   uint64_t update_freq,
                                   const kiv_gpu_gauges_t& gpu_gauges) override;
  kiv_status_t kiv_job_stop_stats(const char* job_id, const kiv_gpu_gauges_t& gpu_gauge) override;
  kiv_status_t kiv_job_remove(const char* job_id) override;
  kiv_status_t kiv_job_remove_all() override;

  kiv_status_t kiv_field_watch(kiv_gpu_group_t group_id, kiv_field_grp_t field_group_id,
                               uint64_t update_freq, double max_keep_age,
                               uint32_t max_keep_samples) override;
  kiv_status_t kiv_field_unwatch(kiv_gpu_group_t group_id, kiv_field_grp_t field_group_id) override;

  kiv_status_t kiv_health_set(kiv_gpu_group_t group_id, unsigned int components) override;
  kiv_status_t kiv_health_get(kiv_gpu_group_t group_id, unsigned int* components) override;
  kiv_status_t kiv_health_check(kiv_gpu_group_t group_id, kiv_health_response_t* response) override;
  kiv_status_t kiv_health_clear(kiv_gpu_group_t group_id) override;

 private:
  KivWatchTableImpl(const KivWatchTableImpl&) = delete;
  KivWatchTableImpl& operator=(const KivWatchTableImpl&) = delete;

  struct RunningJob {
    uint64_t start_order;
    std::string job_id;
    kiv_gpu_group_t group_id;
  };

  uint64_t now_ms() const;

  kiv_status_t get_fields_from_group(kiv_gpu_group_t group_id, kiv_field_grp_t field_group_id,
                                     std::vector<KivFieldKey>& fields);
  // Caller holds watch_mutex_.
  kiv_status_t update_field_in_table_when_unwatch(const KivFieldGroupKey& key);
  static kiv_status_t handle_fields(kiv_gpu_field_value_t* values, uint32_t num_values,
                                    void* user_data);
  // Caller holds watch_mutex_. The field's entry, or fields_to_watch_.end().
  std::map<KivFieldKey, FieldSettings>::iterator find_due_field(const KivFieldKey& key);
  // Caller holds watch_mutex_. The sample, job and health stores of one good value.
  void store_value(uint32_t gpu_index, const kiv_field_value& value);
  void clean_up();
  void debug_status();
  bool is_job_watch_field(uint32_t gpu_index, kiv_field_t field_id, std::string& job_id);
  bool is_health_watch_field(uint32_t gpu_index, kiv_field_t field_id, kiv_gpu_group_t& group_id);
  kiv_status_t kiv_notif_update_cache(kiv_evnt_notification_t* events, uint32_t num_events);
  KivTelemetryPtr telemetry_module();

  // Jobs; the caller holds job_mutex_.
  kiv_status_t stop_job(const std::string& job_id, const kiv_gpu_gauges_t& gauges);
  kiv_status_t stop_job_stats(const std::string& job_id, const kiv_gpu_gauges_t& gauges);
  kiv_status_t drop_job(const std::string& job_id);
  bool stop_orphaned_job(const kiv_gpu_gauges_t& gpu_gauge);

  // Health; set and clear run under health_mutex_.
  kiv_status_t health_clear_locked(kiv_gpu_group_t group_id);
  kiv_status_t create_health_field_group(unsigned int components, kiv_field_grp_t* field_group_id);
  kiv_status_t read_current(uint32_t gpu_index, kiv_field_t field, kiv_field_value* value);
  kiv_status_t get_start_end_values(kiv_gpu_group_t group_id, uint32_t gpu_index, kiv_field_t field,
                                    uint64_t start_timestamp, kiv_field_value* start_value,
                                    kiv_field_value* end_value);
  // Change of a counter over a window; a counter that went down was restarted.
  kiv_status_t window_growth(kiv_gpu_group_t group_id, uint32_t gpu_index, kiv_field_t field,
                             uint64_t window_ms, uint64_t* growth);
  bool add_health_incident(uint32_t gpu_index, kiv_health_system_t component,
                           kiv_health_result_t health, uint32_t err_code,
                           const std::string& err_msg, kiv_health_response_t* response);
  // add_health_incident's answer as a check answers it: KIV_ST_MAX_LIMIT once full.
  kiv_status_t raise_incident(uint32_t gpu_index, kiv_health_system_t component,
                              kiv_health_result_t health, uint32_t err_code,
                              const std::string& err_msg, kiv_health_response_t* response);
  kiv_status_t pcie_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                          kiv_health_response_t* response);
  kiv_status_t torv_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                          kiv_health_response_t* response);
  kiv_status_t memory_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                            kiv_health_response_t* response);
  kiv_status_t eeprom_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                            kiv_health_response_t* response);
  kiv_status_t thermal_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                             kiv_health_response_t* response);
  kiv_status_t power_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                           kiv_health_response_t* response);
  kiv_status_t throttle_check(kiv_gpu_group_t group_id, uint32_t gpu_index, kiv_field_t field,
                              kiv_health_system_t component, uint32_t code, const char* cause,
                              kiv_health_response_t* response);

  KivGroupSettingsPtr group_settings_;
  KivCacheManagerPtr cache_mgr_;
  KivMetricFetcherPtr metric_fetcher_;
  KivModuleMgrPtr kiv_module_mgr_;
  KivNotificationPtr notifications_;
  std::map<KivFieldGroupKey, FieldSettings> watch_table_;
  std::map<std::string, JobWatchTableEntry> job_watch_table_;
  std::map<KivFieldKey, FieldSettings> fields_to_watch_;
  std::map<kiv_gpu_group_t, HealthWatchTableEntry> health_watch_table_;
  std::atomic<uint64_t> last_cleanup_time_;
  std::mutex watch_mutex_;
  std::mutex job_mutex_;
  uint64_t next_start_order_;
  // The pairs each watch resolved when it was made, as resolved: its groups may be gone by the
  // time it ends.
  std::map<KivFieldGroupKey, std::vector<KivFieldKey>> watch_pairs_;
  // The due list of the update pass, kept so a pass does not allocate it anew.
  std::vector<kiv_gpu_field_t> due_fields_;
  // Where the pass's callbacks look first: values mostly come back in the order the due list
  // asked for them, which is the order of fields_to_watch_. Valid only during a pass.
  std::map<KivFieldKey, FieldSettings>::iterator next_value_;
  std::mutex health_mutex_;
  const WallClock clock_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVWATCHTABLEIMPL_H_
