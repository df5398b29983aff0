/*
 * Judges GPU health by running the selected component checks (PCIe replays, TORV link errors,
 * memory, EEPROM, thermal and power throttling) for each GPU and appending incidents to the
 * caller's response. Counter checks compare a start reading with a current one: the start comes
 * from the cache manager's history at a window start, and the current value comes from the metric
 * fetcher. Retired-page growth over a week can instead start from readings the caller kept per
 * GPU. Each incident raises overall_health to the worst result seen. Once the incident array is
 * full, the check that raised the last incident returns KIV_ST_MAX_LIMIT, and check stops there.
 */
#include "kiv_lib/impl/KivHealthJudge.h"

#include <sys/time.h>

#include <cstring>
#include <sstream>
#include <utility>

#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

// The window for replay and throttle counters, in milliseconds.
constexpr uint64_t kMinuteMs = 60000;
// Up to 8 replays in a minute pass. For example, 9 raises a warning.
constexpr uint64_t kMaxPcieReplaysPerMinute = 8;
// The library's status for a reading it cannot give; the ECC count is a library reading.
constexpr int32_t kSmiNotSupported = 2;
// The link error statuses of the system-management library.
constexpr int64_t kTorvNoErrors = 0;
// Any reading other than 0 or 1 is reported as multiple errors.
constexpr int64_t kTorvSingleError = 1;

uint32_t as_number(kiv_status_t status) { return static_cast<uint32_t>(status); }

// Counts are unsigned readings carried in a signed word.
uint64_t as_count(const kiv_field_value& value) { return static_cast<uint64_t>(value.value.l_int); }

// A counter below its earlier reading was reset in between: it counts from zero again.
uint64_t counter_growth(uint64_t first, uint64_t last) {
  // For example, readings of 10 then 15 give 5. Readings of 15 then 3 give 3, treating everything
  // since the reset as new growth.
  return last >= first ? last - first : last;
}

}  // namespace

KivHealthJudge::KivHealthJudge(const KivMetricFetcherPtr& metric_fetcher,
                               const KivCacheManagerPtr& cache_mgr, WallClock clock)
    : metric_fetcher_(metric_fetcher), cache_mgr_(cache_mgr), clock_(std::move(clock)) {}

// An injected clock takes precedence. Otherwise wall time is given in whole milliseconds, so 12 s
// and 345678 us give 12345.
uint64_t KivHealthJudge::now_ms() const {
  if (clock_) return clock_();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

kiv_status_t KivHealthJudge::read_current(uint32_t gpu_index, kiv_field_t field,
                                          kiv_field_value* value) const {
  // The value is zeroed and tagged first, so a caller always gets the field id and a defined
  // status, even when no fetcher exists.
  std::memset(value, 0, sizeof(*value));
  value->field_id = field;
  if (!metric_fetcher_) {
    value->status = KIV_ST_NOT_SUPPORTED;
    return KIV_ST_NOT_SUPPORTED;
  }
  return metric_fetcher_->fetch_smi_field(gpu_index, field, value);
}

kiv_status_t KivHealthJudge::check(kiv_gpu_group_t group_id, uint32_t components,
                                   const std::vector<uint32_t>& gpus, const KivWeekReadings& week,
                                   kiv_health_response_t* response) const {
  // The fixed order means incidents come grouped by GPU and then by component. When slots run
  // short, earlier GPUs and components fill them first.
  static const kiv_health_system_t kOrder[] = {KIV_HEALTH_WATCH_PCIE,    KIV_HEALTH_WATCH_TORV,
                                               KIV_HEALTH_WATCH_MEM,     KIV_HEALTH_WATCH_EEPROM,
                                               KIV_HEALTH_WATCH_THERMAL, KIV_HEALTH_WATCH_POWER};
  // overall_health and the count are reset, so a response reused from an earlier call starts over.
  // Stale incident entries are overwritten as new ones arrive.
  response->overall_health = KIV_HEALTH_RESULT_PASS;
  response->incidents_count = 0;
  for (uint32_t gpu : gpus) {
    for (kiv_health_system_t component : kOrder) {
      if ((components & component) == 0) continue;
      // Only MAX_LIMIT stops the loop. Any other component failure, such as a fetch error, is
      // dropped, and check still returns OK.
      if (check_component(component, group_id, gpu, week, response) == KIV_ST_MAX_LIMIT) {
        return KIV_ST_MAX_LIMIT;
      }
    }
  }
  return KIV_ST_OK;
}

kiv_status_t KivHealthJudge::check_component(kiv_health_system_t component,
                                             kiv_gpu_group_t group_id, uint32_t gpu_index,
                                             const KivWeekReadings& week,
                                             kiv_health_response_t* response) const {
  switch (component) {
    case KIV_HEALTH_WATCH_PCIE:
      return pcie_check(group_id, gpu_index, response);
    case KIV_HEALTH_WATCH_TORV:
      return torv_check(gpu_index, response);
    case KIV_HEALTH_WATCH_MEM:
      return memory_check(group_id, gpu_index, week, response);
    case KIV_HEALTH_WATCH_EEPROM:
      return eeprom_check(gpu_index, response);
    case KIV_HEALTH_WATCH_THERMAL:
      return throttle_check(group_id, gpu_index, KIV_HEALTH_THERMAL_THROTTLE_TIME,
                            KIV_HEALTH_WATCH_THERMAL, KIV_FR_CLOCKS_THROTTLE_THERMAL, "thermal",
                            response);
    case KIV_HEALTH_WATCH_POWER:
      return throttle_check(group_id, gpu_index, KIV_HEALTH_POWER_THROTTLE_TIME,
                            KIV_HEALTH_WATCH_POWER, KIV_FR_CLOCKS_THROTTLE_POWER, "power",
                            response);
  }
  // Reached only for a value outside the six handled components. check never passes one, since it
  // iterates kOrder.
  return KIV_ST_BAD_PARAMETER;
}

kiv_status_t KivHealthJudge::get_start_end_values(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                                  kiv_field_t field, uint64_t start_timestamp,
                                                  kiv_field_value* start_value,
                                                  kiv_field_value* end_value) const {
  // Either side can be skipped by passing null. With no cache manager the start read reports
  // NOT_FOUND. Each failure is logged and returned before the other read is tried.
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

kiv_status_t KivHealthJudge::window_growth(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                           kiv_field_t field, uint64_t window_ms,
                                           uint64_t* growth) const {
  // Now is cut to whole seconds. For example, 125678 ms becomes 125000, and a one-minute window
  // then starts at 65000. A window longer than now starts at 0.
  const uint64_t now = now_ms() / 1000 * 1000;
  const uint64_t start = now > window_ms ? now - window_ms : 0;
  kiv_field_value start_value;
  kiv_field_value end_value;
  // Only the start needs zeroing here, because read_current zeroes the end value itself.
  std::memset(&start_value, 0, sizeof(start_value));
  const kiv_status_t status =
      get_start_end_values(group_id, gpu_index, field, start, &start_value, &end_value);
  if (status != KIV_ST_OK) return status;
  *growth = counter_growth(as_count(start_value), as_count(end_value));
  return KIV_ST_OK;
}

kiv_status_t KivHealthJudge::week_growth(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                         const KivWeekReadings& week, uint64_t* growth) const {
  auto kept = week.find(gpu_index);
  if (kept == week.end() || kept->second.empty()) {
    // Nothing kept (the set-time read failed): only the cache's history is left.
    return window_growth(group_id, gpu_index, KIV_HEALTH_RETIRED_PAGE_NUM, kWeekMs, growth);
  }
  // Uses the same second-truncated now and clamp as window_growth, with a one-week window.
  const uint64_t now = now_ms() / 1000 * 1000;
  const uint64_t start = now > kWeekMs ? now - kWeekMs : 0;
  // A watch younger than a week has no reading at or before the start: its first one counts.
  const KivHealthReading* from = &kept->second.front();
  // Keeps the latest reading at or before start and stops at the first later one, so the list is
  // taken as ordered by time. For example, readings at 100, 200 and 300 with a start of 250 pick
  // 200.
  for (const KivHealthReading& r : kept->second) {
    if (r.ts_ms > start) break;
    from = &r;
  }
  kiv_field_value end_value;
  // Only the current reading is fetched, because the start comes from the kept list.
  const kiv_status_t status = get_start_end_values(group_id, gpu_index, KIV_HEALTH_RETIRED_PAGE_NUM,
                                                   start, nullptr, &end_value);
  if (status != KIV_ST_OK) return status;
  *growth = counter_growth(static_cast<uint64_t>(from->value), as_count(end_value));
  return KIV_ST_OK;
}

bool KivHealthJudge::add_health_incident(uint32_t gpu_index, kiv_health_system_t component,
                                         kiv_health_result_t health, uint32_t err_code,
                                         const std::string& err_msg,
                                         kiv_health_response_t* response) const {
  // When the array is already full, the incident is dropped and overall_health is not raised. The
  // function returns true both when this call filled the last slot and when the incident was
  // dropped.
  if (response->incidents_count < KIV_HEALTH_MAX_INCIDENTS) {
    kiv_health_incidents_t& incident = response->incidents[response->incidents_count];
    incident.gpu_index = gpu_index;
    incident.component = component;
    incident.health = health;
    incident.error.code = err_code;
    strncpy_with_null(incident.error.msg, err_msg.c_str(), KIV_HEALTH_MAX_MSG_LENGTH);
    // Results are compared as numbers, so the enum's order stands for severity.
    if (health > response->overall_health) response->overall_health = health;
    ++response->incidents_count;
  }
  if (response->incidents_count >= KIV_HEALTH_MAX_INCIDENTS) {
    KIV_LOG(1, "Health incidents are full!");
    return true;
  }
  return false;
}

kiv_status_t KivHealthJudge::raise_incident(uint32_t gpu_index, kiv_health_system_t component,
                                            kiv_health_result_t health, uint32_t err_code,
                                            const std::string& err_msg,
                                            kiv_health_response_t* response) const {
  return add_health_incident(gpu_index, component, health, err_code, err_msg, response)
             ? KIV_ST_MAX_LIMIT
             : KIV_ST_OK;
}

kiv_status_t KivHealthJudge::pcie_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                        kiv_health_response_t* response) const {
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

kiv_status_t KivHealthJudge::torv_check(uint32_t gpu_index, kiv_health_response_t* response) const {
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

kiv_status_t KivHealthJudge::memory_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                          const KivWeekReadings& week,
                                          kiv_health_response_t* response) const {
  kiv_field_value value;
  // An ECC read that fails with the library's not-supported status in value skips to the page
  // checks. Any other failure ends the memory check.
  kiv_status_t status = read_current(gpu_index, KIV_FI_ECC_UNCORRECT_TOTAL, &value);
  if (status != KIV_ST_OK) {
    if (value.status != kSmiNotSupported) return status;
  } else if (as_count(value) != 0) {
    std::ostringstream text;
    text << "Detected " << as_count(value) << " uncorrectable ECC error(s) since last GPU reset.";
    if (raise_incident(gpu_index, KIV_HEALTH_WATCH_MEM, KIV_HEALTH_RESULT_FAIL,
                       KIV_FR_ECC_UNCORRECTABLE_DETECTED, text.str(),
                       response) == KIV_ST_MAX_LIMIT) {
      return KIV_ST_MAX_LIMIT;
    }
  }

  // Any nonzero count of pending retirements raises a warning.
  status = read_current(gpu_index, KIV_HEALTH_PENDING_PAGE_NUM, &value);
  if (status != KIV_ST_OK) return status;
  if (as_count(value) != 0) {
    std::ostringstream text;
    text << "Detected " << as_count(value) << " pending retired page(s).";
    if (raise_incident(gpu_index, KIV_HEALTH_WATCH_MEM, KIV_HEALTH_RESULT_WARN,
                       KIV_FR_PENDING_PAGE_RETIREMENTS, text.str(), response) == KIV_ST_MAX_LIMIT) {
      return KIV_ST_MAX_LIMIT;
    }
  }

  status = read_current(gpu_index, KIV_HEALTH_RETIRED_PAGE_NUM, &value);
  if (status != KIV_ST_OK) return status;
  const uint64_t retired = as_count(value);
  status = read_current(gpu_index, KIV_HEALTH_RETIRED_PAGE_LIMIT, &value);
  if (status != KIV_ST_OK) return status;
  // For example, 65 retired pages with a limit of 64 raise a failure and return without the week
  // check.
  const uint32_t limit = static_cast<uint32_t>(value.value.l_int);
  if (retired > limit) {
    std::ostringstream text;
    text << "Detected " << retired << " retired pages exceeding the max limit: " << limit << ".";
    return raise_incident(gpu_index, KIV_HEALTH_WATCH_MEM, KIV_HEALTH_RESULT_FAIL,
                          KIV_FR_RETIRED_PAGES_LIMIT, text.str(), response);
  }
  // With no retired pages there can be no growth in the week, so the history lookup is skipped.
  if (retired == 0) return KIV_ST_OK;

  uint64_t new_pages = 0;
  status = week_growth(group_id, gpu_index, week, &new_pages);
  if (status != KIV_ST_OK) return status;
  // One new page in a week passes. Two or more raise a failure.
  if (new_pages < 2) return KIV_ST_OK;
  std::ostringstream text;
  text << "Detected " << new_pages << " retired pages more than one in the last week.";
  return raise_incident(gpu_index, KIV_HEALTH_WATCH_MEM, KIV_HEALTH_RESULT_FAIL,
                        KIV_FR_RETIRED_PAGES_UNCORRECTABLE_LIMIT, text.str(), response);
}

kiv_status_t KivHealthJudge::eeprom_check(uint32_t gpu_index,
                                          kiv_health_response_t* response) const {
  // The EEPROM state field reads 1 for a valid and 0 for a corrupt EEPROM; as a health field it
  // carries the service's status, not the library's.
  kiv_field_value value;
  const kiv_status_t status = read_current(gpu_index, KIV_HEALTH_EEPROM_CONFIG_VALID, &value);
  if (status != KIV_ST_OK) {
    // The field counts as a pass when either the call or the reading reports not-supported, so
    // GPUs without this field raise nothing.
    if (status == KIV_ST_NOT_SUPPORTED || value.status == KIV_ST_NOT_SUPPORTED) return KIV_ST_OK;
    return status;
  }
  // Any nonzero reading is taken as valid.
  if (value.value.l_int != 0) return KIV_ST_OK;
  return raise_incident(gpu_index, KIV_HEALTH_WATCH_EEPROM, KIV_HEALTH_RESULT_WARN,
                        KIV_FR_CORRUPT_EEPROM, "Detected a corrupt EEPROM since last GPU reset.",
                        response);
}

kiv_status_t KivHealthJudge::throttle_check(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                            kiv_field_t field, kiv_health_system_t component,
                                            uint32_t code, const char* cause,
                                            kiv_health_response_t* response) const {
  uint64_t grown = 0;
  const kiv_status_t status = window_growth(group_id, gpu_index, field, kMinuteMs, &grown);
  if (status != KIV_ST_OK) return status;
  // Any growth of the throttle counter within the last minute raises a warning that states the
  // amount of growth.
  if (grown == 0) return KIV_ST_OK;
  std::ostringstream text;
  text << "Detected " << grown << " clock throttling due to " << cause
       << " violation in the last minute.";
  return raise_incident(gpu_index, component, KIV_HEALTH_RESULT_WARN, code, text.str(), response);
}

}  // namespace kiv
}  // namespace jov
