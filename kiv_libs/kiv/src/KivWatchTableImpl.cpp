#include "kiv_lib/impl/KivWatchTableImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <utility>

#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

constexpr uint32_t kMaxQueriedFields = 8192;
constexpr uint64_t kCleanUpPeriodMs = 1000;
// A health watch takes at most one sample of a pair per half second, whatever interval a faster
// watch of the same field sets: the health values cache keeps its last 300 samples, which then
// always reach back 150 s, past the one-minute windows.
constexpr uint64_t kHealthSampleSpacingMs = 500;
// How close together two kept retired-page readings may be.
constexpr uint64_t kMinuteMs = 60000;

uint32_t as_number(kiv_status_t status) { return static_cast<uint32_t>(status); }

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
      judge_(metric_fetcher, cache_mgr, std::move(clock)) {
  reset_cursors();
}

KivWatchTableImpl::~KivWatchTableImpl() = default;

uint64_t KivWatchTableImpl::now_ms() const { return judge_.now_ms(); }

KivTelemetryPtr KivWatchTableImpl::telemetry_module() {
  return kiv_module_mgr_ ? kiv_module_mgr_->get_telemetry_module() : KivTelemetryPtr();
}

kiv_status_t KivWatchTableImpl::get_fields_from_group(kiv_gpu_group_t group_id,
                                                      kiv_field_grp_t field_group_id,
                                                      std::vector<KivFieldKey>& fields) {
  if (!group_settings_) return KIV_ST_UNKNOWN_ERROR;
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
  return watch_fields(group_id, field_group_id, update_freq, max_keep_age, max_keep_samples,
                      nullptr);
}

kiv_status_t KivWatchTableImpl::watch_fields(kiv_gpu_group_t group_id,
                                             kiv_field_grp_t field_group_id, uint64_t update_freq,
                                             double max_keep_age, uint32_t max_keep_samples,
                                             uint64_t* serial) {
  // A NaN age would never be forgotten and would win every merge; a negative one drops all.
  if (std::isnan(max_keep_age) || max_keep_age < 0) return KIV_ST_BAD_PARAMETER;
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

  // Event fields the telemetry module does not list still get entries, never read, so that the
  // samples their events leave stay within this watch's limits.
  std::vector<KivFieldKey> events;
  std::vector<KivFieldKey> unread;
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
        unread.push_back(f);
        if (notifications_ && notifications_->is_notification_event(f.field_id)) {
          events.push_back(f);
        } else {
          ++skipped;
        }
        return true;
      };
      fields.erase(std::remove_if(fields.begin(), fields.end(), unsupported), fields.end());
      if (skipped > 0) {
        KIV_LOG(2, "Skip watch " << skipped << " fields as they are not supported.");
      }
    }
  }

  auto merge = [&](const KivFieldKey& f, bool polled) {
    auto it = fields_to_watch_.find(f);
    if (it == fields_to_watch_.end()) {
      fields_to_watch_.emplace(
          f, FieldSettings{update_freq, max_keep_samples, max_keep_age, true, 0, polled});
      return;
    }
    FieldSettings& s = it->second;
    s.max_keep_age = std::max(s.max_keep_age, max_keep_age);
    s.max_keep_samples = std::max(s.max_keep_samples, max_keep_samples);
    if (s.is_watching) {
      s.update_freq = std::min(s.update_freq, update_freq);
      s.polled = s.polled || polled;
    } else {
      s.is_watching = true;
      s.update_freq = update_freq;
      s.polled = polled;
    }
  };
  for (const KivFieldKey& f : fields) merge(f, true);
  for (const KivFieldKey& f : events) merge(f, false);

  watch_table_[key] = FieldSettings{update_freq, max_keep_samples, max_keep_age, true, 0};
  std::sort(unread.begin(), unread.end());
  watch_pairs_[key] = MadeWatch{++last_watch_serial_, std::move(resolved), std::move(unread)};
  if (serial != nullptr) *serial = last_watch_serial_;

  if (telemetry) {
    std::vector<kiv_gpu_field_t> watching;
    for (const auto& entry : fields_to_watch_) {
      if (entry.second.is_watching && entry.second.polled) {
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
  return unwatch_fields(group_id, field_group_id, nullptr);
}

kiv_status_t KivWatchTableImpl::unwatch_fields(kiv_gpu_group_t group_id,
                                               kiv_field_grp_t field_group_id,
                                               const uint64_t* only_serial) {
  const uint64_t now = now_ms();
  std::lock_guard<std::mutex> lock(watch_mutex_);
  const KivFieldGroupKey key(group_id, field_group_id);
  auto it = watch_table_.find(key);
  if (it == watch_table_.end()) return KIV_ST_NOT_FOUND;
  if (only_serial != nullptr) {
    auto made = watch_pairs_.find(key);
    if (made == watch_pairs_.end() || made->second.serial != *only_serial) return KIV_ST_NOT_FOUND;
  }
  it->second.is_watching = false;
  it->second.last_update_time = now;
  const kiv_status_t status = update_field_in_table_when_unwatch(key);
  // Released once: the ended entry waits for its age with its settings only, and a second
  // unwatch has nothing left to release.
  watch_pairs_.erase(key);
  return status;
}

kiv_status_t KivWatchTableImpl::update_field_in_table_when_unwatch(const KivFieldGroupKey& key) {
  // The pairs as the watches resolved them when they were made: a group destroyed since must not
  // keep its fields polled, nor block the unwatch of any other watch.
  static const std::vector<KivFieldKey> kNoPairs;
  auto own = watch_pairs_.find(key);
  const std::vector<KivFieldKey>& ended = own != watch_pairs_.end() ? own->second.pairs : kNoPairs;

  // What the remaining watches ask of each pair: the smallest interval, and whether any of them
  // has it read.
  struct Cover {
    uint64_t interval;
    bool polled;
  };
  std::map<KivFieldKey, Cover> covers;
  for (const auto& watch : watch_table_) {
    if (!watch.second.is_watching) continue;
    auto made = watch_pairs_.find(watch.first);
    if (made == watch_pairs_.end()) continue;
    const std::vector<KivFieldKey>& unread = made->second.unread;
    for (const KivFieldKey& f : made->second.pairs) {
      const bool polled = unread.empty() || !std::binary_search(unread.begin(), unread.end(), f);
      auto found = covers.find(f);
      if (found == covers.end()) {
        covers.emplace(f, Cover{watch.second.update_freq, polled});
      } else {
        found->second.interval = std::min(found->second.interval, watch.second.update_freq);
        found->second.polled = found->second.polled || polled;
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
    auto cover = covers.find(f);
    if (cover == covers.end()) {
      entry->second.is_watching = false;
      // An entry that was never read was never watched at the telemetry module either.
      if (entry->second.polled) unwatch.push_back(kiv_gpu_field_t{f.gpu_index, f.field_id});
    } else {
      entry->second.update_freq = cover->second.interval;
      // Read only while a remaining watch has it read; the module stops watching it with the
      // last of them.
      if (entry->second.polled && !cover->second.polled) {
        entry->second.polled = false;
        unwatch.push_back(kiv_gpu_field_t{f.gpu_index, f.field_id});
      }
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
    if (!s.is_watching || !s.polled || s.last_update_time + s.update_freq / 1000 > now) continue;
    s.last_update_time = now;
    due_fields_.push_back(kiv_gpu_field_t{entry.first.gpu_index, entry.first.field_id});
  }
  if (!due_fields_.empty()) {
    KivTelemetryPtr telemetry = telemetry_module();
    if (!telemetry) {
      KIV_LOG(0, "KivWatchTableImpl: Fail to get the telemetry module");
    } else {
      reset_cursors();
      const kiv_status_t status = telemetry->kiv_telemetry_fields_value_get(
          due_fields_.data(), static_cast<uint32_t>(due_fields_.size()), handle_fields, this);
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
    const uint64_t now = table->now_ms();
    auto entry = find_forward(table->fields_to_watch_, table->field_cursor_,
                              KivFieldKey{v.gpu_index, v.field_value.field_id});
    const bool covered = entry != table->fields_to_watch_.end();
    if (covered) entry->second.last_update_time = now;
    if (v.field_value.status != 0) continue;
    // Only a field entry's clean-up bounds a key's samples: a value of a pair that no entry covers
    // (a library that answers more than it was asked) goes only to its jobs and health watches.
    if (v.field_value.ts <= now) {
      table->store_value(v.gpu_index, v.field_value, now, covered);
      continue;
    }
    // As for events: a library that stamps ahead of the table's clock (or in other units) must
    // not sit in front of its key's samples, where no age eviction passes it.
    kiv_field_value capped = v.field_value;
    capped.ts = now;
    table->store_value(v.gpu_index, capped, now, covered);
  }
  return KIV_ST_OK;
}

void KivWatchTableImpl::reset_cursors() {
  field_cursor_ = Cursor<FieldMap>{fields_to_watch_.begin(), KivFieldKey{0, kiv_field_t{}}, false};
  route_cursor_ = Cursor<RouteMap>{routes_.begin(), KivFieldKey{0, kiv_field_t{}}, false};
}

template <typename Map>
typename Map::iterator KivWatchTableImpl::find_forward(Map& map, Cursor<Map>& cursor,
                                                       const KivFieldKey& key) {
  // The cursor stands just past the previous key. For a later key a few steps forward either
  // reach it or pass the place it would have; anything else searches from the root.
  constexpr int kLookAhead = 4;
  auto it = map.end();
  if (cursor.started && cursor.last < key) {
    auto step = cursor.next;
    for (int i = 0; i < kLookAhead && step != map.end(); ++i, ++step) {
      if (!(step->first < key)) {
        it = step;
        break;
      }
    }
    if (it == map.end() && step != map.end()) it = map.lower_bound(key);
  } else {
    it = map.lower_bound(key);
  }
  cursor.started = true;
  cursor.last = key;
  if (it != map.end() && it->first == key) {
    cursor.next = std::next(it);
    return it;
  }
  cursor.next = it;
  return map.end();
}

void KivWatchTableImpl::store_value(uint32_t gpu_index, const kiv_field_value& value,
                                    uint64_t now, bool cached) {
  if (!cache_mgr_) return;
  if (cached) cache_mgr_->kiv_update_cache(gpu_index, value);
  auto route = find_forward(routes_, route_cursor_, KivFieldKey{gpu_index, value.field_id});
  if (route == routes_.end()) return;
  for (const std::string& job_id : route->second.jobs) {
    cache_mgr_->kiv_update_job_stats(gpu_index, job_id, value);
  }
  for (HealthStop& stop : route->second.health) {
    if (!take_health_sample(stop, now)) continue;
    cache_mgr_->kiv_update_health_stats(stop.group_id, gpu_index, value);
    if (value.field_id == KIV_HEALTH_RETIRED_PAGE_NUM) {
      note_week_reading(stop.group_id, gpu_index, value.value.l_int, now);
    }
  }
}

bool KivWatchTableImpl::health_slot_free(const HealthStop& stop, uint64_t now) {
  return stop.last_ms == 0 || now < stop.last_ms || now - stop.last_ms >= kHealthSampleSpacingMs;
}

bool KivWatchTableImpl::take_health_sample(HealthStop& stop, uint64_t now) {
  if (!health_slot_free(stop, now)) return false;
  stop.last_ms = now;
  return true;
}

KivWatchTableImpl::HealthStop* KivWatchTableImpl::health_stop(kiv_gpu_group_t group_id,
                                                              const KivFieldKey& pair) {
  auto route = routes_.find(pair);
  if (route == routes_.end()) return nullptr;
  for (HealthStop& stop : route->second.health) {
    if (stop.group_id == group_id) return &stop;
  }
  return nullptr;
}

void KivWatchTableImpl::note_week_reading(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                          int64_t value, uint64_t now) {
  auto health = health_watch_table_.find(group_id);
  if (health == health_watch_table_.end()) return;
  std::vector<KivHealthReading>& kept = health->second.week_readings[gpu_index];
  // Between two kept readings the count stood still, so the window starts exactly (to a minute)
  // from the count as it was a week ago.
  if (!kept.empty() && kept.back().value == value) return;
  // A count that changes again within a minute of the newest reading (a glitching reading, or one
  // read through two paths) overwrites it, so a count that flaps keeps a reading a minute at
  // most; one that went back to the count before it leaves nothing to tell. The first reading
  // starts the window of a watch younger than a week and stays as it was read.
  if (kept.size() > 1 && now >= kept.back().ts_ms && now - kept.back().ts_ms < kMinuteMs) {
    kept.back().value = value;
    if (kept[kept.size() - 2].value == value) kept.pop_back();
    return;
  }
  kept.push_back(KivHealthReading{now, value});
  // The newest reading at or before a week ago starts the window; older ones serve no window.
  const uint64_t week_ago = now > KivHealthJudge::kWeekMs ? now - KivHealthJudge::kWeekMs : 0;
  size_t first = 0;
  while (first + 1 < kept.size() && kept[first + 1].ts_ms <= week_ago) ++first;
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first));
}

// ---- Routes ----

void KivWatchTableImpl::add_job_route(const std::string& job_id,
                                      const std::vector<KivFieldKey>& fields) {
  for (const KivFieldKey& f : fields) {
    std::vector<std::string>& jobs = routes_[f].jobs;
    auto at = std::lower_bound(jobs.begin(), jobs.end(), job_id);
    if (at == jobs.end() || *at != job_id) jobs.insert(at, job_id);
  }
}

void KivWatchTableImpl::add_health_route(kiv_gpu_group_t group_id,
                                         const std::vector<KivFieldKey>& fields) {
  for (const KivFieldKey& f : fields) {
    std::vector<HealthStop>& health = routes_[f].health;
    auto at = std::lower_bound(
        health.begin(), health.end(), group_id,
        [](const HealthStop& stop, kiv_gpu_group_t id) { return stop.group_id < id; });
    if (at == health.end() || at->group_id != group_id) health.insert(at, HealthStop{group_id, 0});
  }
}

void KivWatchTableImpl::drop_job_route(const std::string& job_id,
                                       const std::vector<KivFieldKey>& fields) {
  for (const KivFieldKey& f : fields) {
    auto route = routes_.find(f);
    if (route == routes_.end()) continue;
    std::vector<std::string>& jobs = route->second.jobs;
    jobs.erase(std::remove(jobs.begin(), jobs.end(), job_id), jobs.end());
    if (jobs.empty() && route->second.health.empty()) routes_.erase(route);
  }
}

void KivWatchTableImpl::drop_health_route(kiv_gpu_group_t group_id,
                                          const std::vector<KivFieldKey>& fields) {
  for (const KivFieldKey& f : fields) {
    auto route = routes_.find(f);
    if (route == routes_.end()) continue;
    std::vector<HealthStop>& health = route->second.health;
    health.erase(std::remove_if(health.begin(), health.end(),
                                [group_id](const HealthStop& s) { return s.group_id == group_id; }),
                 health.end());
    if (health.empty() && route->second.jobs.empty()) routes_.erase(route);
  }
}

void KivWatchTableImpl::insert_job_locked(const std::string& job_id, JobWatchTableEntry entry) {
  erase_job_locked(job_id);
  add_job_route(job_id, entry.fields);
  job_watch_table_.emplace(job_id, std::move(entry));
}

void KivWatchTableImpl::erase_job_locked(const std::string& job_id) {
  auto job = job_watch_table_.find(job_id);
  if (job == job_watch_table_.end()) return;
  // The source counts listening per GPU: one stop per event pair the job's start handed it takes
  // away what that start added and leaves other jobs' and watches' events.
  if (notifications_) {
    for (const KivFieldKey& f : job->second.listened) {
      if (notifications_->is_notification_event(f.field_id)) {
        notifications_->stop_listening(f.gpu_index);
      }
    }
  }
  drop_job_route(job_id, job->second.fields);
  job_watch_table_.erase(job);
}

void KivWatchTableImpl::insert_health_locked(kiv_gpu_group_t group_id,
                                             HealthWatchTableEntry entry) {
  erase_health_locked(group_id);
  add_health_route(group_id, entry.fields);
  health_watch_table_.emplace(group_id, std::move(entry));
}

void KivWatchTableImpl::erase_health_locked(kiv_gpu_group_t group_id) {
  auto health = health_watch_table_.find(group_id);
  if (health == health_watch_table_.end()) return;
  drop_health_route(group_id, health->second.fields);
  health_watch_table_.erase(health);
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
      // No clean-up comes back to a key once its entry is gone, and the eviction above may have
      // emptied it only now, keeping room for what it held: evicted to nothing once more (twice
      // when samples were still left), its ring gives the room back.
      if (cache_mgr_ &&
          cache_mgr_->evict_cache(it->first.gpu_index, it->first.field_id, 0, 0.0) == KIV_ST_OK) {
        cache_mgr_->evict_cache(it->first.gpu_index, it->first.field_id, 0, 0.0);
      }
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
  // A source that stamps ahead of the table's clock (or in other units) must not hold a field's
  // polling back, nor sit in front of its key's samples where no age eviction passes it: such a
  // stamp counts as now, also for the value stored.
  const uint64_t now = now_ms();
  std::lock_guard<std::mutex> lock(watch_mutex_);
  reset_cursors();
  for (uint32_t i = 0; i < num_events; ++i) {
    const kiv_evnt_notification_t& e = events[i];
    auto entry =
        find_forward(fields_to_watch_, field_cursor_, KivFieldKey{e.gpu_id, e.field.field_id});
    const uint64_t stamp = std::min<uint64_t>(e.field.ts, now);
    if (entry != fields_to_watch_.end()) entry->second.last_update_time = stamp;
    if (e.field.status != 0) continue;
    kiv_field_value value = e.field;
    value.ts = stamp;
    // Only a field entry's clean-up bounds a key's samples: an event no watch asks for (a job's
    // process events) goes only to its jobs and health watches.
    store_value(e.gpu_id, value, stamp, entry != fields_to_watch_.end());
  }
  return KIV_ST_OK;
}

}  // namespace kiv
}  // namespace jov
