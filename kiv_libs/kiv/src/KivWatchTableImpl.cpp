#include "kiv_lib/impl/KivWatchTableImpl.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

constexpr uint32_t kMaxQueriedFields = 8192;
constexpr uint32_t kMaxJobGpus = KIV_MAX_NUM_JOB_GPUS;
constexpr uint64_t kCleanUpPeriodMs = 1000;
constexpr uint64_t kHealthUpdateFreqUs = 1000000;
constexpr uint64_t kMinuteMs = 60000;
constexpr uint64_t kWeekMs = 604800000;
constexpr uint64_t kMaxPcieReplaysPerMinute = 8;
// The library's status for a reading it cannot give.
constexpr int32_t kSmiNotSupported = 2;
// The link error statuses of the system-management library.
constexpr int64_t kTorvNoErrors = 0;
constexpr int64_t kTorvSingleError = 1;

uint64_t system_clock_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

uint32_t as_number(kiv_status_t status) { return static_cast<uint32_t>(status); }

// The health fields of each component, in the order the field group lists them.
struct HealthComponentFields {
  kiv_health_system_t component;
  std::vector<kiv_field_t> fields;
};

const std::vector<HealthComponentFields>& health_component_fields() {
  static const std::vector<HealthComponentFields> table = {
      {KIV_HEALTH_WATCH_PCIE, {KIV_HEALTH_PCIE_REPLAY_COUNT}},
      {KIV_HEALTH_WATCH_TORV, {KIV_HEALTH_TORV_ERROR}},
      {KIV_HEALTH_WATCH_MEM,
       {KIV_FI_ECC_UNCORRECT_TOTAL, KIV_HEALTH_RETIRED_PAGE_NUM, KIV_HEALTH_PENDING_PAGE_NUM,
        KIV_HEALTH_RETIRED_PAGE_LIMIT}},
      {KIV_HEALTH_WATCH_EEPROM, {KIV_HEALTH_EEPROM_CONFIG_VALID}},
      {KIV_HEALTH_WATCH_THERMAL, {KIV_HEALTH_THERMAL_THROTTLE_TIME}},
      {KIV_HEALTH_WATCH_POWER, {KIV_HEALTH_POWER_THROTTLE_TIME}},
  };
  return table;
}

std::string pairs_text(const std::vector<KivFieldKey>& fields) {
  std::ostringstream os;
  for (const KivFieldKey& f : fields) os << "<" << f.gpu_index << "," << f.field_id << "> ";
  return os.str();
}

std::string settings_text(const FieldSettings& s) {
  std::ostringstream os;
  os << "age:" << s.max_keep_age << ", samples:" << s.max_keep_samples
     << ", is_watching:" << (s.is_watching ? 1 : 0) << ", last_update_time:" << s.last_update_time
     << ", update_freq:" << s.update_freq;
  return os.str();
}

}  // namespace

KivWatchTableImpl::KivWatchTableImpl(const KivGroupSettingsPtr& group_settings,
                                     const KivCacheManagerPtr& cache_mgr,
                                     const KivMetricFetcherPtr& metric_fetcher,
                                     const KivModuleMgrPtr& module_mgr,
                                     const KivNotificationPtr& notif)
    : KivWatchTableImpl(group_settings, cache_mgr, metric_fetcher, module_mgr, notif, WallClock()) {
}

KivWatchTableImpl::KivWatchTableImpl(const KivGroupSettingsPtr& group_settings,
                                     const KivCacheManagerPtr& cache_mgr,
                                     const KivMetricFetcherPtr& metric_fetcher,
                                     const KivModuleMgrPtr& module_mgr,
                                     const KivNotificationPtr& notif, WallClock clock)
    : group_settings_(group_settings),
      cache_mgr_(cache_mgr),
      metric_fetcher_(metric_fetcher),
      kiv_module_mgr_(module_mgr),
      notifications_(notif),
      last_cleanup_time_(0),
      next_start_order_(0),
      next_value_(fields_to_watch_.end()),
      clock_(std::move(clock)) {}

KivWatchTableImpl::~KivWatchTableImpl() = default;

uint64_t KivWatchTableImpl::now_ms() const { return clock_ ? clock_() : system_clock_ms(); }

KivTelemetryPtr KivWatchTableImpl::telemetry_module() {
  return kiv_module_mgr_ ? kiv_module_mgr_->get_telemetry_module() : KivTelemetryPtr();
}

kiv_status_t KivWatchTableImpl::get_fields_from_group(kiv_gpu_group_t group_id,
                                                      kiv_field_grp_t field_group_id,
                                                      std::vector<KivFieldKey>& fields) {
  kiv_group_info_t group;
  kiv_status_t status = group_settings_->kiv_group_gpu_get_info(group_id, &group);
  if (status != KIV_ST_OK) return status;
  kiv_field_group_info_t field_group;
  status = group_settings_->kiv_group_field_get_info(field_group_id, &field_group);
  if (status != KIV_ST_OK) return status;
  const uint32_t entities = std::min<uint32_t>(group.count, KIV_GROUP_MAX_ENTITIES);
  const uint32_t field_count =
      std::min<uint32_t>(field_group.count, KIV_MAX_NUM_FIELDS_PER_FIELD_GROUP);
  for (uint32_t i = 0; i < entities; ++i) {
    for (uint32_t j = 0; j < field_count; ++j) {
      fields.push_back(KivFieldKey{group.entity_ids[i], field_group.field_ids[j]});
    }
  }
  return KIV_ST_OK;
}

// ---- Field watches ----

kiv_status_t KivWatchTableImpl::kiv_field_watch(kiv_gpu_group_t group_id,
                                                kiv_field_grp_t field_group_id,
                                                uint64_t update_freq, double max_keep_age,
                                                uint32_t max_keep_samples) {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  const KivFieldGroupKey key(group_id, field_group_id);
  auto existing = watch_table_.find(key);
  if (existing != watch_table_.end()) {
    if (existing->second.is_watching) return KIV_ST_CONFLICT;
    watch_table_.erase(existing);
    watch_pairs_.erase(key);
  }

  std::vector<KivFieldKey> fields;
  kiv_status_t status = get_fields_from_group(group_id, field_group_id, fields);
  if (status != KIV_ST_OK) return status;

  if (notifications_) {
    status = notifications_->set_listen_events(fields);
    if (status != KIV_ST_OK) {
      KIV_LOG(2, "Error in configuring for event notification. Return " << as_number(status));
    }
  }
  std::vector<KivFieldKey> resolved = fields;

  KivTelemetryPtr telemetry = telemetry_module();
  if (telemetry) {
    uint32_t ids[kMaxQueriedFields];
    uint32_t count = 0;
    if (telemetry->kiv_telemetry_fields_query(ids, &count) == KIV_ST_OK) {
      KIV_LOG(2, "The system support " << count << " fields");
      count = std::min(count, kMaxQueriedFields);
      std::sort(ids, ids + count);
      uint32_t skipped = 0;
      auto unsupported = [&](const KivFieldKey& f) {
        if (std::binary_search(ids, ids + count, static_cast<uint32_t>(f.field_id))) return false;
        if (!notifications_ || !notifications_->is_notification_event(f.field_id)) ++skipped;
        return true;
      };
      fields.erase(std::remove_if(fields.begin(), fields.end(), unsupported), fields.end());
      if (skipped > 0) {
        KIV_LOG(2, "Skip watch " << skipped << " fields as they are not supported.");
      }
    }
  }

  for (const KivFieldKey& f : fields) {
    auto it = fields_to_watch_.find(f);
    if (it == fields_to_watch_.end()) {
      fields_to_watch_.emplace(f,
                               FieldSettings{update_freq, max_keep_samples, max_keep_age, true, 0});
      continue;
    }
    FieldSettings& s = it->second;
    s.max_keep_age = std::max(s.max_keep_age, max_keep_age);
    s.max_keep_samples = std::max(s.max_keep_samples, max_keep_samples);
    if (s.is_watching) {
      s.update_freq = std::min(s.update_freq, update_freq);
    } else {
      s.is_watching = true;
      s.update_freq = update_freq;
    }
  }

  watch_table_[key] = FieldSettings{update_freq, max_keep_samples, max_keep_age, true, 0};
  watch_pairs_[key] = std::move(resolved);

  if (telemetry) {
    std::vector<kiv_gpu_field_t> watching;
    for (const auto& entry : fields_to_watch_) {
      if (entry.second.is_watching) {
        watching.push_back(kiv_gpu_field_t{entry.first.gpu_index, entry.first.field_id});
      }
    }
    if (!watching.empty()) {
      status = telemetry->kiv_telemetry_fields_watch(watching.data(),
                                                     static_cast<uint32_t>(watching.size()));
      if (status != KIV_ST_OK) {
        KIV_LOG(1, "A telemetry library failed to watch fields: " << as_number(status));
      }
    }
  }
  return KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::kiv_field_unwatch(kiv_gpu_group_t group_id,
                                                  kiv_field_grp_t field_group_id) {
  const uint64_t now = now_ms();
  std::lock_guard<std::mutex> lock(watch_mutex_);
  const KivFieldGroupKey key(group_id, field_group_id);
  auto it = watch_table_.find(key);
  if (it == watch_table_.end()) return KIV_ST_NOT_FOUND;
  it->second.is_watching = false;
  it->second.last_update_time = now;
  return update_field_in_table_when_unwatch(key);
}

kiv_status_t KivWatchTableImpl::update_field_in_table_when_unwatch(const KivFieldGroupKey& key) {
  // The pairs as the watches resolved them when they were made: a group destroyed since must not
  // keep its fields polled, nor block the unwatch of any other watch.
  static const std::vector<KivFieldKey> kNoPairs;
  auto own = watch_pairs_.find(key);
  const std::vector<KivFieldKey>& ended = own != watch_pairs_.end() ? own->second : kNoPairs;

  std::map<KivFieldKey, uint64_t> intervals;
  for (const auto& watch : watch_table_) {
    if (!watch.second.is_watching) continue;
    auto pairs = watch_pairs_.find(watch.first);
    if (pairs == watch_pairs_.end()) continue;
    for (const KivFieldKey& f : pairs->second) {
      auto found = intervals.find(f);
      if (found == intervals.end()) {
        intervals.emplace(f, watch.second.update_freq);
      } else {
        found->second = std::min(found->second, watch.second.update_freq);
      }
    }
  }

  std::vector<kiv_gpu_field_t> unwatch;
  for (const KivFieldKey& f : ended) {
    auto entry = fields_to_watch_.find(f);
    if (notifications_ && notifications_->is_notification_event(f.field_id)) {
      notifications_->stop_listening(f.gpu_index);
      // An event field that was merged is released like any other; one that was not has
      // nothing to release.
      if (entry == fields_to_watch_.end()) continue;
    }
    if (entry == fields_to_watch_.end()) {
      unwatch.push_back(kiv_gpu_field_t{f.gpu_index, f.field_id});
      continue;
    }
    auto interval = intervals.find(f);
    if (interval == intervals.end()) {
      entry->second.is_watching = false;
      unwatch.push_back(kiv_gpu_field_t{f.gpu_index, f.field_id});
    } else {
      entry->second.update_freq = interval->second;
    }
  }

  KivTelemetryPtr telemetry = telemetry_module();
  if (telemetry && !unwatch.empty()) {
    const kiv_status_t status = telemetry->kiv_telemetry_fields_unwatch(
        unwatch.data(), static_cast<uint32_t>(unwatch.size()));
    if (status != KIV_ST_OK) {
      KIV_LOG(1, "A telemetry library failed to stop watching fields: " << as_number(status));
    }
  }
  return KIV_ST_OK;
}

// ---- Update pass and event path ----

kiv_status_t KivWatchTableImpl::kiv_field_update_all() {
  const uint64_t now = now_ms();
  std::lock_guard<std::mutex> lock(watch_mutex_);
  due_fields_.clear();
  for (auto& entry : fields_to_watch_) {
    FieldSettings& s = entry.second;
    if (!s.is_watching || s.last_update_time + s.update_freq / 1000 > now) continue;
    s.last_update_time = now;
    due_fields_.push_back(kiv_gpu_field_t{entry.first.gpu_index, entry.first.field_id});
  }
  if (!due_fields_.empty()) {
    KivTelemetryPtr telemetry = telemetry_module();
    if (!telemetry) {
      KIV_LOG(0, "KivWatchTableImpl: Fail to get the telemetry module");
    } else {
      next_value_ = fields_to_watch_.begin();
      const kiv_status_t status = telemetry->kiv_telemetry_fields_value_get(
          due_fields_.data(), static_cast<uint32_t>(due_fields_.size()), handle_fields, this);
      next_value_ = fields_to_watch_.end();
      if (status != KIV_ST_OK) {
        KIV_LOG(2, "A telemetry library failed to read fields: " << as_number(status));
      }
    }
  }
  if (now - last_cleanup_time_.load() > kCleanUpPeriodMs) {
    clean_up();
    last_cleanup_time_.store(now);
  }
  return KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::handle_fields(kiv_gpu_field_value_t* values, uint32_t num_values,
                                              void* user_data) {
  if (values == nullptr || user_data == nullptr) return KIV_ST_BAD_PARAMETER;
  KivWatchTableImpl* table = static_cast<KivWatchTableImpl*>(user_data);
  for (uint32_t i = 0; i < num_values; ++i) {
    const kiv_gpu_field_value_t& v = values[i];
    auto entry = table->find_due_field(KivFieldKey{v.gpu_index, v.field_value.field_id});
    if (entry != table->fields_to_watch_.end()) entry->second.last_update_time = table->now_ms();
    if (v.field_value.status != 0) continue;
    table->store_value(v.gpu_index, v.field_value);
  }
  return KIV_ST_OK;
}

std::map<KivFieldKey, FieldSettings>::iterator KivWatchTableImpl::find_due_field(
    const KivFieldKey& key) {
  // Fields that were not due sit between the due ones; a few steps ahead are cheaper than a
  // search from the root.
  constexpr int kLookAhead = 4;
  auto it = next_value_;
  for (int i = 0; i < kLookAhead && it != fields_to_watch_.end(); ++i, ++it) {
    if (it->first == key) {
      next_value_ = std::next(it);
      return it;
    }
  }
  it = fields_to_watch_.find(key);
  if (it != fields_to_watch_.end()) next_value_ = std::next(it);
  return it;
}

void KivWatchTableImpl::store_value(uint32_t gpu_index, const kiv_field_value& value) {
  if (!cache_mgr_) return;
  cache_mgr_->kiv_update_cache(gpu_index, value);
  std::string job_id;
  if (is_job_watch_field(gpu_index, value.field_id, job_id)) {
    cache_mgr_->kiv_update_job_stats(gpu_index, job_id, value);
  }
  kiv_gpu_group_t group_id = 0;
  if (is_health_watch_field(gpu_index, value.field_id, group_id)) {
    cache_mgr_->kiv_update_health_stats(group_id, gpu_index, value);
  }
}

bool KivWatchTableImpl::is_job_watch_field(uint32_t gpu_index, kiv_field_t field_id,
                                           std::string& job_id) {
  const KivFieldKey key{gpu_index, field_id};
  for (const auto& job : job_watch_table_) {
    if (std::find(job.second.fields.begin(), job.second.fields.end(), key) !=
        job.second.fields.end()) {
      job_id = job.first;
      return true;
    }
  }
  return false;
}

bool KivWatchTableImpl::is_health_watch_field(uint32_t gpu_index, kiv_field_t field_id,
                                              kiv_gpu_group_t& group_id) {
  const KivFieldKey key{gpu_index, field_id};
  for (const auto& health : health_watch_table_) {
    if (std::find(health.second.fields.begin(), health.second.fields.end(), key) !=
        health.second.fields.end()) {
      group_id = health.first;
      return true;
    }
  }
  return false;
}

void KivWatchTableImpl::clean_up() {
  const uint64_t now = now_ms();
  const double now_d = static_cast<double>(now);
  for (auto it = fields_to_watch_.begin(); it != fields_to_watch_.end();) {
    const FieldSettings& s = it->second;
    if (cache_mgr_) {
      cache_mgr_->evict_cache(it->first.gpu_index, it->first.field_id, s.max_keep_samples,
                              s.max_keep_age);
    }
    if (!s.is_watching && now_d > static_cast<double>(s.last_update_time) + s.max_keep_age * 1000) {
      it = fields_to_watch_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = watch_table_.begin(); it != watch_table_.end();) {
    const FieldSettings& s = it->second;
    if (!s.is_watching && now_d > static_cast<double>(s.last_update_time) + s.max_keep_age * 1000) {
      watch_pairs_.erase(it->first);
      it = watch_table_.erase(it);
    } else {
      ++it;
    }
  }
  if ((now / 1000) % 30 == 0) debug_status();
}

void KivWatchTableImpl::debug_status() {
  if (!KivLogger::getLogger().should_log(2)) return;
  const std::string stats = cache_mgr_ ? cache_mgr_->get_cache_stats() : std::string();
  KIV_LOG(2, "fields_to_watch_:" << fields_to_watch_.size()
                                 << " watch_table_:" << watch_table_.size()
                                 << " job_watch_table_:" << job_watch_table_.size()
                                 << " health_watch_table_:" << health_watch_table_.size()
                                 << " cache stats:" << stats);
  KIV_LOG(2, "watch table details:");
  for (const auto& w : watch_table_) {
    KIV_LOG(2, w.first.first << "," << w.first.second << ": " << settings_text(w.second));
  }
  KIV_LOG(2, "job watch table details: ");
  for (const auto& j : job_watch_table_) {
    KIV_LOG(2, j.first << ": " << j.second.group_id << " fields : " << pairs_text(j.second.fields));
  }
  KIV_LOG(2, "health watch table details: ");
  for (const auto& h : health_watch_table_) {
    KIV_LOG(2, "group id : " << h.first << " components : " << h.second.components
                             << " fields : " << pairs_text(h.second.fields));
  }
  KIV_LOG(2, "fields to watch details:");
  for (const auto& f : fields_to_watch_) {
    KIV_LOG(2, f.first.gpu_index << "," << f.first.field_id << ": " << settings_text(f.second));
  }
}

kiv_status_t KivWatchTableImpl::kiv_field_listen_notif(uint32_t timeout_ms) {
  if (!notifications_) return KIV_ST_NOT_SUPPORTED;
  const uint32_t capacity = kMaxTSMIEvents;
  std::vector<kiv_evnt_notification_t> events(capacity);
  uint32_t count = capacity;
  const kiv_status_t status = notifications_->listen(events.data(), &count, timeout_ms);
  // A source that claims more than the buffer holds must not make the store read past it.
  count = std::min(count, capacity);
  if (status == KIV_ST_OK && count > 0) return kiv_notif_update_cache(events.data(), count);
  return status;
}

kiv_status_t KivWatchTableImpl::kiv_notif_update_cache(kiv_evnt_notification_t* events,
                                                       uint32_t num_events) {
  if (events == nullptr || num_events == 0) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(watch_mutex_);
  for (uint32_t i = 0; i < num_events; ++i) {
    const kiv_evnt_notification_t& e = events[i];
    auto entry = fields_to_watch_.find(KivFieldKey{e.gpu_id, e.field.field_id});
    if (entry != fields_to_watch_.end()) entry->second.last_update_time = e.field.ts;
    if (e.field.status != 0) continue;
    store_value(e.gpu_id, e.field);
  }
  return KIV_ST_OK;
}

// ---- Job statistics watches ----

kiv_status_t KivWatchTableImpl::kiv_job_start_stats(kiv_gpu_group_t group_id, const char* job_id,
                                                    uint64_t update_freq,
                                                    const kiv_gpu_gauges_t& gpu_gauges) {
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;
  const std::string id(job_id);
  std::lock_guard<std::mutex> job_lock(job_mutex_);
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (job_watch_table_.count(id) != 0) return KIV_ST_ALREADY_EXIST;
  }

  std::vector<KivFieldKey> fields;
  kiv_status_t status = get_fields_from_group(group_id, JOB_FIELD_ID, fields);
  if (status != KIV_ST_OK) return status;
  if (fields.empty()) {
    KIV_LOG(0, "Fail to start job " << id << ". The group " << group_id
                                    << " must contain at least one GPU.");
    return KIV_ST_NOT_FOUND;
  }
  kiv_group_info_t group;
  status = group_settings_->kiv_group_gpu_get_info(group_id, &group);
  if (status != KIV_ST_OK) return status;
  if (group.count > kMaxJobGpus) {
    KIV_LOG(0, "Fail to start job " << id << ". The group " << group_id << " has " << group.count
                                    << " GPUs; a job holds at most " << kMaxJobGpus << ".");
    return KIV_ST_MAX_LIMIT;
  }
  std::vector<KivFieldKey> process_events;
  for (uint32_t i = 0; i < group.count; ++i) {
    process_events.push_back(KivFieldKey{group.entity_ids[i], KIV_EVNT_NOTIF_PROCESS_START});
    process_events.push_back(KivFieldKey{group.entity_ids[i], KIV_EVNT_NOTIF_PROCESS_END});
  }
  fields.insert(fields.end(), process_events.begin(), process_events.end());

  kiv_field_group_info_t field_group;
  status = group_settings_->kiv_group_field_get_info(JOB_FIELD_ID, &field_group);
  if (status != KIV_ST_OK) return status;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto watch = watch_table_.find(KivFieldGroupKey(group_id, JOB_FIELD_ID));
    if (watch != watch_table_.end() && watch->second.is_watching) return KIV_ST_CONFLICT;
  }

  if (cache_mgr_) {
    status = cache_mgr_->kiv_job_start_stats(id.c_str(), group, field_group, gpu_gauges);
    if (status == KIV_ST_MAX_LIMIT) {
      if (!stop_orphaned_job(gpu_gauges)) return KIV_ST_MAX_LIMIT;
      status = cache_mgr_->kiv_job_start_stats(id.c_str(), group, field_group, gpu_gauges);
    }
    if (status != KIV_ST_OK) return status;
  }

  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    job_watch_table_[id] = JobWatchTableEntry{group_id, fields, next_start_order_};
  }
  ++next_start_order_;

  status = kiv_field_watch(group_id, JOB_FIELD_ID, update_freq, 0.0, 0);
  if (status != KIV_ST_OK) {
    drop_job(id);
    return status;
  }
  if (notifications_) {
    status = notifications_->set_listen_events(process_events);
    if (status != KIV_ST_OK) {
      kiv_field_unwatch(group_id, JOB_FIELD_ID);
      drop_job(id);
      return status;
    }
  }
  if (cache_mgr_) cache_mgr_->evict_jobs();
  return KIV_ST_OK;
}

bool KivWatchTableImpl::stop_orphaned_job(const kiv_gpu_gauges_t& gpu_gauge) {
  std::vector<RunningJob> jobs;
  std::map<kiv_gpu_group_t, uint64_t> latest;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    for (const auto& job : job_watch_table_) {
      jobs.push_back(RunningJob{job.second.start_order, job.first, job.second.group_id});
      uint64_t& newest = latest[job.second.group_id];
      newest = std::max(newest, job.second.start_order);
    }
  }
  if (jobs.empty()) return false;
  std::sort(jobs.begin(), jobs.end(),
            [](const RunningJob& a, const RunningJob& b) { return a.start_order < b.start_order; });
  for (const RunningJob& job : jobs) {
    if (job.start_order < latest[job.group_id]) {
      KIV_LOG(1,
              "Stopping job " << job.job_id << ", whose GPU group runs a later job, to make room");
      return stop_job_stats(job.job_id, gpu_gauge) == KIV_ST_OK;
    }
    kiv_group_info_t group;
    if (group_settings_->kiv_group_gpu_get_info(job.group_id, &group) == KIV_ST_GROUP_NOT_FOUND) {
      KIV_LOG(1, "Stopping job " << job.job_id << ", whose GPU group was destroyed, to make room");
      if (stop_job(job.job_id, gpu_gauge) == KIV_ST_OK) return true;
      return stop_job_stats(job.job_id, gpu_gauge) == KIV_ST_OK;
    }
  }
  return false;
}

kiv_status_t KivWatchTableImpl::kiv_job_stop_stats(const char* job_id,
                                                   const kiv_gpu_gauges_t& gpu_gauge) {
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> job_lock(job_mutex_);
  return stop_job(job_id, gpu_gauge);
}

kiv_status_t KivWatchTableImpl::stop_job(const std::string& job_id,
                                         const kiv_gpu_gauges_t& gauges) {
  kiv_gpu_group_t group_id = 0;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto job = job_watch_table_.find(job_id);
    if (job == job_watch_table_.end()) return KIV_ST_NOT_FOUND;
    group_id = job->second.group_id;
  }
  const kiv_status_t status = kiv_field_unwatch(group_id, JOB_FIELD_ID);
  if (status != KIV_ST_OK) return status;
  return stop_job_stats(job_id, gauges);
}

kiv_status_t KivWatchTableImpl::stop_job_stats(const std::string& job_id,
                                               const kiv_gpu_gauges_t& gauges) {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    job_watch_table_.erase(job_id);
  }
  return cache_mgr_ ? cache_mgr_->kiv_job_stop_stats(job_id.c_str(), gauges) : KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::drop_job(const std::string& job_id) {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    job_watch_table_.erase(job_id);
  }
  return cache_mgr_ ? cache_mgr_->kiv_job_remove(job_id.c_str()) : KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::kiv_job_remove(const char* job_id) {
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> job_lock(job_mutex_);
  stop_job(job_id, kiv_gpu_gauges_t());
  return drop_job(job_id);
}

kiv_status_t KivWatchTableImpl::kiv_job_remove_all() {
  std::lock_guard<std::mutex> job_lock(job_mutex_);
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    for (const auto& job : job_watch_table_) ids.push_back(job.first);
  }
  for (const std::string& id : ids) stop_job(id, kiv_gpu_gauges_t());
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    job_watch_table_.clear();
  }
  return cache_mgr_ ? cache_mgr_->kiv_job_remove_all() : KIV_ST_OK;
}

// ---- Health watches ----

kiv_status_t KivWatchTableImpl::create_health_field_group(unsigned int components,
                                                          kiv_field_grp_t* field_group_id) {
  std::vector<kiv_field_t> ids;
  for (const HealthComponentFields& c : health_component_fields()) {
    if ((components & c.component) != 0) ids.insert(ids.end(), c.fields.begin(), c.fields.end());
  }
  if (ids.empty()) {
    KIV_LOG(0, "Fail to health set. The components must contain at least one watch.");
    return KIV_ST_BAD_PARAMETER;
  }
  return group_settings_->kiv_group_field_create(static_cast<uint32_t>(ids.size()), ids.data(),
                                                 "health-field-group", field_group_id);
}

kiv_status_t KivWatchTableImpl::kiv_health_set(kiv_gpu_group_t group_id, unsigned int components) {
  std::lock_guard<std::mutex> health_lock(health_mutex_);
  health_clear_locked(group_id);

  kiv_field_grp_t field_group_id = 0;
  kiv_status_t status = create_health_field_group(components, &field_group_id);
  if (status != KIV_ST_OK) return status;
  std::vector<KivFieldKey> fields;
  status = get_fields_from_group(group_id, field_group_id, fields);
  if (status != KIV_ST_OK) {
    group_settings_->kiv_group_field_destroy(field_group_id);
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    health_watch_table_[group_id] = HealthWatchTableEntry{components, field_group_id, fields};
  }
  for (const KivFieldKey& f : fields) {
    kiv_field_value value;
    if (read_current(f.gpu_index, f.field_id, &value) == KIV_ST_OK && cache_mgr_) {
      cache_mgr_->kiv_health_set(group_id, f.gpu_index, value);
    }
  }
  status = kiv_field_watch(group_id, field_group_id, kHealthUpdateFreqUs, 1.0, 1);
  if (status != KIV_ST_OK) {
    // A health watch without its field watch could never be cleared: leave nothing behind.
    {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      health_watch_table_.erase(group_id);
    }
    group_settings_->kiv_group_field_destroy(field_group_id);
    if (cache_mgr_) cache_mgr_->kiv_health_clear(group_id);
  }
  return status;
}

kiv_status_t KivWatchTableImpl::kiv_health_get(kiv_gpu_group_t group_id, unsigned int* components) {
  if (components == nullptr) return KIV_ST_BAD_PARAMETER;
  kiv_group_info_t group;
  const kiv_status_t status = group_settings_->kiv_group_gpu_get_info(group_id, &group);
  if (status != KIV_ST_OK) return status;
  std::lock_guard<std::mutex> lock(watch_mutex_);
  auto health = health_watch_table_.find(group_id);
  *components = health == health_watch_table_.end() ? 0 : health->second.components;
  return KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::kiv_health_clear(kiv_gpu_group_t group_id) {
  std::lock_guard<std::mutex> health_lock(health_mutex_);
  return health_clear_locked(group_id);
}

kiv_status_t KivWatchTableImpl::health_clear_locked(kiv_gpu_group_t group_id) {
  kiv_field_grp_t field_group_id = 0;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto health = health_watch_table_.find(group_id);
    if (health == health_watch_table_.end()) return KIV_ST_NOT_FOUND;
    field_group_id = health->second.field_group_id;
  }
  // A watch that is already gone leaves nothing to end; the health watch still goes.
  const kiv_status_t status = kiv_field_unwatch(group_id, field_group_id);
  if (status != KIV_ST_OK && status != KIV_ST_NOT_FOUND) return status;
  group_settings_->kiv_group_field_destroy(field_group_id);
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    health_watch_table_.erase(group_id);
  }
  if (cache_mgr_) cache_mgr_->kiv_health_clear(group_id);
  return KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::read_current(uint32_t gpu_index, kiv_field_t field,
                                             kiv_field_value* value) {
  std::memset(value, 0, sizeof(*value));
  value->field_id = field;
  if (!metric_fetcher_) {
    value->status = KIV_ST_NOT_SUPPORTED;
    return KIV_ST_NOT_SUPPORTED;
  }
  return metric_fetcher_->fetch_smi_field(gpu_index, field, value);
}

kiv_status_t KivWatchTableImpl::get_start_end_values(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                                     kiv_field_t field, uint64_t start_timestamp,
                                                     kiv_field_value* start_value,
                                                     kiv_field_value* end_value) {
  if (start_value == nullptr && end_value == nullptr) return KIV_ST_BAD_PARAMETER;
  kiv_status_t status = KIV_ST_OK;
  if (start_value != nullptr) {
    status = cache_mgr_ ? cache_mgr_->kiv_health_get_values(
                              group_id, gpu_index, field, start_timestamp, 0, start_value, nullptr)
                        : KIV_ST_NOT_FOUND;
    if (status != KIV_ST_OK) {
      KIV_LOG(0, "Error get gpu: " << gpu_index << " field: " << field
                                   << " history data. Return: " << as_number(status));
      return status;
    }
  }
  if (end_value != nullptr) {
    status = read_current(gpu_index, field, end_value);
    if (status != KIV_ST_OK) {
      KIV_LOG(0, "Error get gpu: " << gpu_index << " field: " << field
                                   << " current data. Return: " << as_number(status));
      return status;
    }
  }
  return KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::window_growth(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                              kiv_field_t field, uint64_t window_ms,
                                              uint64_t* growth) {
  const uint64_t now = now_ms() / 1000 * 1000;
  const uint64_t start = now > window_ms ? now - window_ms : 0;
  kiv_field_value start_value;
  kiv_field_value end_value;
  std::memset(&start_value, 0, sizeof(start_value));
  const kiv_status_t status =
      get_start_end_values(group_id, gpu_index, field, start, &start_value, &end_value);
  if (status != KIV_ST_OK) return status;
  const uint64_t first = static_cast<uint64_t>(start_value.value.l_int);
  const uint64_t last = static_cast<uint64_t>(end_value.value.l_int);
  // A counter below its earlier reading was reset inside the window: it counts from zero again.
  *growth = last >= first ? last - first : last;
  return KIV_ST_OK;
}

bool KivWatchTableImpl::add_health_incident(uint32_t gpu_index, kiv_health_system_t component,
                                            kiv_health_result_t health, uint32_t err_code,
                                            const std::string& err_msg,
                                            kiv_health_response_t* response) {
  if (response->incidents_count < KIV_HEALTH_MAX_INCIDENTS) {
    kiv_health_incidents_t& incident = response->incidents[response->incidents_count];
    incident.gpu_index = gpu_index;
    incident.component = component;
    incident.health = health;
    incident.error.code = err_code;
    strncpy_with_null(incident.error.msg, err_msg.c_str(), KIV_HEALTH_MAX_MSG_LENGTH);
    if (health > response->overall_health) response->overall_health = health;
    ++response->incidents_count;
  }
  if (response->incidents_count >= KIV_HEALTH_MAX_INCIDENTS) {
    KIV_LOG(1, "Health incidents are full!");
    return true;
  }
  return false;
}

kiv_status_t KivWatchTableImpl::raise_incident(uint32_t gpu_index, kiv_health_system_t component,
                                               kiv_health_result_t health, uint32_t err_code,
                                               const std::string& err_msg,
                                               kiv_health_response_t* response) {
  return add_health_incident(gpu_index, component, health, err_code, err_msg, response)
             ? KIV_ST_MAX_LIMIT
             : KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::pcie_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                           kiv_health_response_t* response) {
  uint64_t replays = 0;
  const kiv_status_t status =
      window_growth(group_id, gpu_index, KIV_HEALTH_PCIE_REPLAY_COUNT, kMinuteMs, &replays);
  if (status != KIV_ST_OK) return status;
  if (replays <= kMaxPcieReplaysPerMinute) return KIV_ST_OK;
  std::ostringstream text;
  text << "Detected " << replays << " PCIe replays per minute exceeding the max limit "
       << kMaxPcieReplaysPerMinute << ".";
  return raise_incident(gpu_index, KIV_HEALTH_WATCH_PCIE, KIV_HEALTH_RESULT_WARN,
                        KIV_FR_PCI_REPLAY_RATE, text.str(), response);
}

kiv_status_t KivWatchTableImpl::torv_check(kiv_gpu_group_t, uint32_t gpu_index,
                                           kiv_health_response_t* response) {
  kiv_field_value value;
  const kiv_status_t status = read_current(gpu_index, KIV_HEALTH_TORV_ERROR, &value);
  if (status != KIV_ST_OK) return status;
  if (value.value.l_int == kTorvNoErrors) return KIV_ST_OK;
  const bool single = value.value.l_int == kTorvSingleError;
  return raise_incident(gpu_index, KIV_HEALTH_WATCH_TORV, KIV_HEALTH_RESULT_FAIL,
                        single ? KIV_FR_TORV_SINGLE_ERROR : KIV_FR_TORV_MULTIPLE_ERROR,
                        single ? "Detected a single TORV error." : "Detected multiple TORV errors.",
                        response);
}

kiv_status_t KivWatchTableImpl::memory_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                             kiv_health_response_t* response) {
  kiv_field_value value;
  kiv_status_t status = read_current(gpu_index, KIV_FI_ECC_UNCORRECT_TOTAL, &value);
  if (status != KIV_ST_OK) {
    if (value.status != kSmiNotSupported) return status;
  } else if (value.value.l_int > 0) {
    std::ostringstream text;
    text << "Detected " << value.value.l_int << " uncorrectable ECC error(s) since last GPU reset.";
    if (raise_incident(gpu_index, KIV_HEALTH_WATCH_MEM, KIV_HEALTH_RESULT_FAIL,
                       KIV_FR_ECC_UNCORRECTABLE_DETECTED, text.str(),
                       response) == KIV_ST_MAX_LIMIT) {
      return KIV_ST_MAX_LIMIT;
    }
  }

  status = read_current(gpu_index, KIV_HEALTH_PENDING_PAGE_NUM, &value);
  if (status != KIV_ST_OK) return status;
  if (value.value.l_int > 0) {
    std::ostringstream text;
    text << "Detected " << value.value.l_int << " pending retired page(s).";
    if (raise_incident(gpu_index, KIV_HEALTH_WATCH_MEM, KIV_HEALTH_RESULT_WARN,
                       KIV_FR_PENDING_PAGE_RETIREMENTS, text.str(), response) == KIV_ST_MAX_LIMIT) {
      return KIV_ST_MAX_LIMIT;
    }
  }

  status = read_current(gpu_index, KIV_HEALTH_RETIRED_PAGE_NUM, &value);
  if (status != KIV_ST_OK) return status;
  const uint64_t retired = static_cast<uint64_t>(value.value.l_int);
  status = read_current(gpu_index, KIV_HEALTH_RETIRED_PAGE_LIMIT, &value);
  if (status != KIV_ST_OK) return status;
  const uint32_t limit = static_cast<uint32_t>(value.value.l_int);
  if (retired > limit) {
    std::ostringstream text;
    text << "Detected " << retired << " retired pages exceeding the max limit: " << limit << ".";
    return raise_incident(gpu_index, KIV_HEALTH_WATCH_MEM, KIV_HEALTH_RESULT_FAIL,
                          KIV_FR_RETIRED_PAGES_LIMIT, text.str(), response);
  }
  if (retired == 0) return KIV_ST_OK;

  uint64_t new_pages = 0;
  status = window_growth(group_id, gpu_index, KIV_HEALTH_RETIRED_PAGE_NUM, kWeekMs, &new_pages);
  if (status != KIV_ST_OK) return status;
  if (new_pages < 2) return KIV_ST_OK;
  std::ostringstream text;
  text << "Detected " << new_pages << " retired pages more than one in the last week.";
  return raise_incident(gpu_index, KIV_HEALTH_WATCH_MEM, KIV_HEALTH_RESULT_FAIL,
                        KIV_FR_RETIRED_PAGES_UNCORRECTABLE_LIMIT, text.str(), response);
}

kiv_status_t KivWatchTableImpl::eeprom_check(kiv_gpu_group_t, uint32_t gpu_index,
                                             kiv_health_response_t* response) {
  // The EEPROM state field reads 1 for a valid and 0 for a corrupt EEPROM.
  kiv_field_value value;
  const kiv_status_t status = read_current(gpu_index, KIV_HEALTH_EEPROM_CONFIG_VALID, &value);
  if (status != KIV_ST_OK) {
    if (status == KIV_ST_NOT_SUPPORTED || value.status == kSmiNotSupported) return KIV_ST_OK;
    return status;
  }
  if (value.value.l_int != 0) return KIV_ST_OK;
  return raise_incident(gpu_index, KIV_HEALTH_WATCH_EEPROM, KIV_HEALTH_RESULT_WARN,
                        KIV_FR_CORRUPT_EEPROM, "Detected a corrupt EEPROM since last GPU reset.",
                        response);
}

kiv_status_t KivWatchTableImpl::throttle_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                               kiv_field_t field, kiv_health_system_t component,
                                               uint32_t code, const char* cause,
                                               kiv_health_response_t* response) {
  uint64_t grown = 0;
  const kiv_status_t status = window_growth(group_id, gpu_index, field, kMinuteMs, &grown);
  if (status != KIV_ST_OK) return status;
  if (grown == 0) return KIV_ST_OK;
  std::ostringstream text;
  text << "Detected " << grown << " clock throttling due to " << cause
       << " violation in the last minute.";
  return raise_incident(gpu_index, component, KIV_HEALTH_RESULT_WARN, code, text.str(), response);
}

kiv_status_t KivWatchTableImpl::thermal_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                              kiv_health_response_t* response) {
  return throttle_check(group_id, gpu_index, KIV_HEALTH_THERMAL_THROTTLE_TIME,
                        KIV_HEALTH_WATCH_THERMAL, KIV_FR_CLOCKS_THROTTLE_THERMAL, "thermal",
                        response);
}

kiv_status_t KivWatchTableImpl::power_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                            kiv_health_response_t* response) {
  return throttle_check(group_id, gpu_index, KIV_HEALTH_POWER_THROTTLE_TIME, KIV_HEALTH_WATCH_POWER,
                        KIV_FR_CLOCKS_THROTTLE_POWER, "power", response);
}

kiv_status_t KivWatchTableImpl::kiv_health_check(kiv_gpu_group_t group_id,
                                                 kiv_health_response_t* response) {
  if (response == nullptr) return KIV_ST_BAD_PARAMETER;
  uint32_t components = 0;
  std::vector<KivFieldKey> fields;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto health = health_watch_table_.find(group_id);
    if (health == health_watch_table_.end()) return KIV_ST_NOT_FOUND;
    components = health->second.components;
    fields = health->second.fields;
  }
  kiv_group_info_t group;
  kiv_status_t status = group_settings_->kiv_group_gpu_get_info(group_id, &group);
  if (status != KIV_ST_OK) return status;

  for (const KivFieldKey& f : fields) {
    kiv_field_value value;
    if (read_current(f.gpu_index, f.field_id, &value) == KIV_ST_OK && cache_mgr_) {
      cache_mgr_->kiv_update_health_stats(group_id, f.gpu_index, value);
    }
  }

  response->overall_health = KIV_HEALTH_RESULT_PASS;
  response->incidents_count = 0;
  using Check =
      kiv_status_t (KivWatchTableImpl::*)(kiv_gpu_group_t, uint32_t, kiv_health_response_t*);
  static const std::pair<kiv_health_system_t, Check> kChecks[] = {
      {KIV_HEALTH_WATCH_PCIE, &KivWatchTableImpl::pcie_check},
      {KIV_HEALTH_WATCH_TORV, &KivWatchTableImpl::torv_check},
      {KIV_HEALTH_WATCH_MEM, &KivWatchTableImpl::memory_check},
      {KIV_HEALTH_WATCH_EEPROM, &KivWatchTableImpl::eeprom_check},
      {KIV_HEALTH_WATCH_THERMAL, &KivWatchTableImpl::thermal_check},
      {KIV_HEALTH_WATCH_POWER, &KivWatchTableImpl::power_check},
  };
  const uint32_t entities = std::min<uint32_t>(group.count, KIV_GROUP_MAX_ENTITIES);
  for (uint32_t i = 0; i < entities; ++i) {
    for (const auto& check : kChecks) {
      if ((components & check.first) == 0) continue;
      if ((this->*check.second)(group_id, group.entity_ids[i], response) == KIV_ST_MAX_LIMIT) {
        return KIV_ST_MAX_LIMIT;
      }
    }
  }
  return KIV_ST_OK;
}

}  // namespace kiv
}  // namespace jov
