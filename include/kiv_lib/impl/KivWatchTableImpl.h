// The watch table's implementation. Locks, always taken in this order: health_mutex_ (serialises
// health set and clear) or job_mutex_ (serialises the job operations), never both; then
// watch_mutex_, which guards watch_table_, watch_pairs_, last_watch_serial_, job_watch_table_,
// fields_to_watch_, health_watch_table_, routes_, the cursors and due_fields_ and is held for a
// whole watch, unwatch, update pass (with the telemetry callbacks and the clean-up inside it),
// event store and a health check's storing of its refresh; then the group settings' and the cache
// manager's own locks; the logger's last. A listen waits for events without any lock. Every
// public operation is thread-safe.
//
// The source is split by concern: KivWatchTableImpl.cpp (field watches, update pass, events,
// delivery), KivWatchTableJobs.cpp (job statistics watches) and KivWatchTableHealth.cpp (health
// watches; the judgement itself is KivHealthJudge).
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
#include "kiv_lib/impl/KivHealthJudge.h"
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
  // A field's entry only: read on the pass. False for an event field that the telemetry module
  // does not list, whose entry only bounds the samples its events leave.
  bool polled = true;
};

struct JobWatchTableEntry {
  uint32_t group_id;
  std::vector<KivFieldKey> fields;
  uint64_t start_order;
  // The serial of the watch the job made of {group_id, field group 0}: once that watch was ended
  // from outside, the key may be watched by another job or a user, whose watch is not the job's
  // to end. 0 until the watch is made.
  uint64_t watch_serial = 0;
  // The process-event pairs the job's start gave the notification source, as given; leaving the
  // table stops listening for these and for no other pair of the job (its field group's pairs,
  // events among them, are its watch's to stop). Empty until given.
  std::vector<KivFieldKey> listened = {};
};

struct HealthWatchTableEntry {
  uint32_t components;
  kiv_field_grp_t field_group_id;
  std::vector<KivFieldKey> fields;
  // The retired-page readings the weekly window needs: the set-time reading, then one whenever
  // the count changed, at most one a minute after the first.
  KivWeekReadings week_readings;
};

class KivWatchTableImpl : public KivWatchTable {
 public:
  // Wall-clock time in ms since the epoch; must be safe from any thread.
  using WallClock = KivHealthJudge::WallClock;

  // Any collaborator but the group settings may be empty: without a module manager nothing is
  // fetched, without a notification source there are no events, without a cache manager nothing
  // is stored and without a metric fetcher health reads answer not supported. Without group
  // settings every operation that needs a group answers KIV_ST_UNKNOWN_ERROR.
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

  // A health watch a pair's values go to, and when it last took one of them.
  struct HealthStop {
    kiv_gpu_group_t group_id;
    uint64_t last_ms;
  };
  // Everyone besides the sample cache that takes a watched pair's values.
  struct ValueRoute {
    std::vector<std::string> jobs;   // running jobs, in id order
    std::vector<HealthStop> health;  // health watches, in group order
  };
  // A watch that is running: the pairs it resolved when it was made, as resolved (its groups may
  // be gone by the time it ends), and which making of its key it is.
  struct MadeWatch {
    uint64_t serial;
    std::vector<KivFieldKey> pairs;
    // Those of its pairs it does not have read (the telemetry module did not list them), sorted.
    std::vector<KivFieldKey> unread;
  };
  using FieldMap = std::map<KivFieldKey, FieldSettings>;
  using RouteMap = std::map<KivFieldKey, ValueRoute>;

  // A lookup that walks forward from the previous one: values mostly arrive in key order.
  template <typename Map>
  struct Cursor {
    typename Map::iterator next;
    KivFieldKey last;
    bool started;
  };
  template <typename Map>
  static typename Map::iterator find_forward(Map& map, Cursor<Map>& cursor, const KivFieldKey& key);
  void reset_cursors();

  uint64_t now_ms() const;

  kiv_status_t get_fields_from_group(kiv_gpu_group_t group_id, kiv_field_grp_t field_group_id,
                                     std::vector<KivFieldKey>& fields);
  // kiv_field_watch, giving the serial of the watch made when `serial` is not null.
  kiv_status_t watch_fields(kiv_gpu_group_t group_id, kiv_field_grp_t field_group_id,
                            uint64_t update_freq, double max_keep_age, uint32_t max_keep_samples,
                            uint64_t* serial);
  // kiv_field_unwatch; with `only_serial`, only while that watch runs (else KIV_ST_NOT_FOUND).
  kiv_status_t unwatch_fields(kiv_gpu_group_t group_id, kiv_field_grp_t field_group_id,
                              const uint64_t* only_serial);
  // Caller holds watch_mutex_.
  kiv_status_t update_field_in_table_when_unwatch(const KivFieldGroupKey& key);
  static kiv_status_t handle_fields(kiv_gpu_field_value_t* values, uint32_t num_values,
                                    void* user_data);
  // Caller holds watch_mutex_. The sample (when `cached`: a field entry covers the pair), job and
  // health stores of one good value that arrived at now (ms).
  void store_value(uint32_t gpu_index, const kiv_field_value& value, uint64_t now, bool cached);
  void clean_up();
  void debug_status();
  kiv_status_t kiv_notif_update_cache(kiv_evnt_notification_t* events, uint32_t num_events);
  KivTelemetryPtr telemetry_module();

  // Routes; the caller holds watch_mutex_.
  void add_job_route(const std::string& job_id, const std::vector<KivFieldKey>& fields);
  void drop_job_route(const std::string& job_id, const std::vector<KivFieldKey>& fields);
  void add_health_route(kiv_gpu_group_t group_id, const std::vector<KivFieldKey>& fields);
  void drop_health_route(kiv_gpu_group_t group_id, const std::vector<KivFieldKey>& fields);
  // Adds or erases a running job with its routes.
  void insert_job_locked(const std::string& job_id, JobWatchTableEntry entry);
  void erase_job_locked(const std::string& job_id);
  void insert_health_locked(kiv_gpu_group_t group_id, HealthWatchTableEntry entry);
  void erase_health_locked(kiv_gpu_group_t group_id);
  // Whether a health watch may take a sample of a pair arriving at now: at most one per half
  // second, so the health values cache's cap spans more than the minute windows.
  static bool health_slot_free(const HealthStop& stop, uint64_t now);
  // As health_slot_free, marking the slot taken when it answers true.
  static bool take_health_sample(HealthStop& stop, uint64_t now);
  // The route stop of a health watch for a pair; null when it has none.
  HealthStop* health_stop(kiv_gpu_group_t group_id, const KivFieldKey& pair);
  // Keeps a retired-page reading for the weekly window when the count differs from the newest
  // kept one; a change within a minute of that one overwrites it.
  void note_week_reading(kiv_gpu_group_t group_id, uint32_t gpu_index, int64_t value, uint64_t now);

  // Jobs; the caller holds job_mutex_.
  kiv_status_t stop_job(const std::string& job_id, const kiv_gpu_gauges_t& gauges);
  kiv_status_t stop_job_stats(const std::string& job_id, const kiv_gpu_gauges_t& gauges);
  kiv_status_t drop_job(const std::string& job_id);
  bool stop_orphaned_job(const kiv_gpu_gauges_t& gpu_gauge);

  // Health; set and clear run under health_mutex_.
  kiv_status_t health_clear_locked(kiv_gpu_group_t group_id);
  kiv_status_t create_health_field_group(unsigned int components, kiv_field_grp_t* field_group_id);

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
  // Every running watch as it was made. Released by its unwatch.
  std::map<KivFieldGroupKey, MadeWatch> watch_pairs_;
  // The serial of the last watch made; serials start at 1.
  uint64_t last_watch_serial_ = 0;
  // The due list of the update pass, kept so a pass does not allocate it anew.
  std::vector<kiv_gpu_field_t> due_fields_;
  // Per watched pair, the running jobs and health watches that take its values; kept current at
  // job start, stop and remove and at health set and clear, so delivery costs what it delivers.
  RouteMap routes_;
  // Where a store looks first. Valid only during one pass or event store.
  Cursor<FieldMap> field_cursor_;
  Cursor<RouteMap> route_cursor_;
  std::mutex health_mutex_;
  const KivHealthJudge judge_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVWATCHTABLEIMPL_H_
