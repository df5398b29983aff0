// The health watches of the watch table: each watches a field group of the health fields its
// components need and keeps a baseline; the check refreshes the fields and hands the judgement to
// KivHealthJudge.
#include <algorithm>
#include <utility>
#include <vector>

#include "kiv_lib/KivLogger.h"
#include "kiv_lib/impl/KivWatchTableImpl.h"

namespace jov {
namespace kiv {

namespace {

constexpr uint64_t kHealthUpdateFreqUs = 1000000;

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

}  // namespace

kiv_status_t KivWatchTableImpl::create_health_field_group(unsigned int components,
                                                          kiv_field_grp_t* field_group_id) {
  if (!group_settings_) return KIV_ST_UNKNOWN_ERROR;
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
    insert_health_locked(group_id, HealthWatchTableEntry{components, field_group_id, fields, {}});
  }
  for (const KivFieldKey& f : fields) {
    kiv_field_value value;
    if (judge_.read_current(f.gpu_index, f.field_id, &value) != KIV_ST_OK) continue;
    if (cache_mgr_) cache_mgr_->kiv_health_set(group_id, f.gpu_index, value);
    if (f.field_id == KIV_HEALTH_RETIRED_PAGE_NUM) {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      note_week_reading(group_id, f.gpu_index, value.value.l_int, now_ms());
    }
  }
  status = kiv_field_watch(group_id, field_group_id, kHealthUpdateFreqUs, 1.0, 1);
  if (status != KIV_ST_OK) {
    // A health watch without its field watch could never be cleared: leave nothing behind.
    {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      erase_health_locked(group_id);
    }
    group_settings_->kiv_group_field_destroy(field_group_id);
    if (cache_mgr_) cache_mgr_->kiv_health_clear(group_id);
  }
  return status;
}

kiv_status_t KivWatchTableImpl::kiv_health_get(kiv_gpu_group_t group_id, unsigned int* components) {
  if (components == nullptr) return KIV_ST_BAD_PARAMETER;
  if (!group_settings_) return KIV_ST_UNKNOWN_ERROR;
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
  if (!group_settings_) return KIV_ST_UNKNOWN_ERROR;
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
    erase_health_locked(group_id);
  }
  if (cache_mgr_) cache_mgr_->kiv_health_clear(group_id);
  return KIV_ST_OK;
}

kiv_status_t KivWatchTableImpl::kiv_health_check(kiv_gpu_group_t group_id,
                                                 kiv_health_response_t* response) {
  if (response == nullptr) return KIV_ST_BAD_PARAMETER;
  if (!group_settings_) return KIV_ST_UNKNOWN_ERROR;
  uint32_t components = 0;
  std::vector<KivFieldKey> fields;  // those whose refresh may become a health sample
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    auto health = health_watch_table_.find(group_id);
    if (health == health_watch_table_.end()) return KIV_ST_NOT_FOUND;
    components = health->second.components;
    // Checks in quick succession take no more samples than the update pass may: the cache's
    // cap must keep reaching past the minute windows.
    const uint64_t now = now_ms();
    for (const KivFieldKey& f : health->second.fields) {
      const HealthStop* stop = health_stop(group_id, f);
      if (stop == nullptr || health_slot_free(*stop, now)) fields.push_back(f);
    }
  }
  kiv_group_info_t group;
  const kiv_status_t status = group_settings_->kiv_group_gpu_get_info(group_id, &group);
  if (status != KIV_ST_OK) return status;

  std::vector<std::pair<uint32_t, kiv_field_value>> refreshed;  // (GPU, good reading)
  for (const KivFieldKey& f : fields) {
    kiv_field_value value;
    if (judge_.read_current(f.gpu_index, f.field_id, &value) == KIV_ST_OK) {
      refreshed.emplace_back(f.gpu_index, value);
    }
  }
  KivWeekReadings week;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    // Only a reading that is stored takes its pair's slot, so a failed read leaves it to the next
    // pass; a pass that took it meanwhile keeps it.
    const uint64_t now = now_ms();
    for (const auto& r : refreshed) {
      const kiv_field_value& value = r.second;
      HealthStop* stop = health_stop(group_id, KivFieldKey{r.first, value.field_id});
      if (stop != nullptr && !take_health_sample(*stop, now)) continue;
      if (cache_mgr_) cache_mgr_->kiv_update_health_stats(group_id, r.first, value);
      if (value.field_id == KIV_HEALTH_RETIRED_PAGE_NUM) {
        note_week_reading(group_id, r.first, value.value.l_int, now);
      }
    }
    auto health = health_watch_table_.find(group_id);
    if (health != health_watch_table_.end()) week = health->second.week_readings;
  }

  const uint32_t entities = std::min<uint32_t>(group.count, KIV_GROUP_MAX_ENTITIES);
  const std::vector<uint32_t> gpus(group.entity_ids, group.entity_ids + entities);
  return judge_.check(group_id, components, gpus, week, response);
}

}  // namespace kiv
}  // namespace jov
