/*
 * Reads device figures through the jovsmi library and stores each one in a kiv_field_value with a
 * status, a type, a value and a timestamp. fetch_smi_field resolves the entity index to a
 * processor handle and checks the field and the device type. It then sends physical GPUs to
 * fetch_gpu_field_ and partition instances to fetch_gpu_partition_field_, which dispatch by field
 * range to library queries or to the ECC, CPER, metrics, event-counter and PCIe helpers. PCIe
 * throughput is refreshed by a worker thread that the constructor starts; it runs queued tasks and
 * fills async_metrics_ under task_mutex_, and readers copy from that cache while it is fresh.
 * Event counters are created by acquire_smi_handle, kept in smi_data_, and released by
 * delete_smi_handle or the destructor; bulk_fetch_smi_fields answers a few fields from one metrics
 * record per GPU.
 */
#include "kiv_lib/impl/KivMetricFetcherImpl.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "kiv_capabilities.h"
#include "kiv_fields.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/impl/Smi2KivError.h"
#include "kiv_lib/impl/SmiUtils.h"

namespace jov {
namespace kiv {

// Maps each event-counter field to its library event type. create_smi_counter looks fields up with
// at(), so a field in acquire_smi_handle's two ranges that has no entry here throws
// std::out_of_range.
const std::unordered_map<kiv_field_t, jovsmi_event_type_t> kiv_evnt_2_smi_field = {
    {KIV_EVNT_TORV_0_NOP_TX, JOVSMI_EVNT_TORV_0_NOP_TX},
    {KIV_EVNT_TORV_0_REQ_TX, JOVSMI_EVNT_TORV_0_REQUEST_TX},
    {KIV_EVNT_TORV_0_RESP_TX, JOVSMI_EVNT_TORV_0_RESPONSE_TX},
    {KIV_EVNT_TORV_0_BEATS_TX, JOVSMI_EVNT_TORV_0_BEATS_TX},
    {KIV_EVNT_TORV_1_NOP_TX, JOVSMI_EVNT_TORV_1_NOP_TX},
    {KIV_EVNT_TORV_1_REQ_TX, JOVSMI_EVNT_TORV_1_REQUEST_TX},
    {KIV_EVNT_TORV_1_RESP_TX, JOVSMI_EVNT_TORV_1_RESPONSE_TX},
    {KIV_EVNT_TORV_1_BEATS_TX, JOVSMI_EVNT_TORV_1_BEATS_TX},
    {KIV_EVNT_TORV_0_THRPUT, JOVSMI_EVNT_TORV_DATA_OUT_0},
    {KIV_EVNT_TORV_1_THRPUT, JOVSMI_EVNT_TORV_DATA_OUT_1},
    {KIV_EVNT_TORV_2_THRPUT, JOVSMI_EVNT_TORV_DATA_OUT_2},
    {KIV_EVNT_TORV_3_THRPUT, JOVSMI_EVNT_TORV_DATA_OUT_3},
    {KIV_EVNT_TORV_4_THRPUT, JOVSMI_EVNT_TORV_DATA_OUT_4},
    {KIV_EVNT_TORV_5_THRPUT, JOVSMI_EVNT_TORV_DATA_OUT_5},
};

namespace {

// All-ones patterns at 16, 32 and 64 bits, which the library uses for a figure it cannot give. The
// 16-bit pattern is a uint32_t because it is also compared against 32-bit readings.
constexpr uint32_t kU16NotSupported = 0xFFFF;
constexpr uint32_t kU32NotSupported = 0xFFFFFFFF;
constexpr uint64_t kU64NotSupported = std::numeric_limits<uint64_t>::max();
// Unit factors: clocks go from MHz to Hz, temperatures from degrees to thousandths, and power from
// watts to millionths.
constexpr int64_t kHzPerMHz = 1000000;
constexpr int64_t kMilliPerUnit = 1000;
constexpr int64_t kMicroPerUnit = 1000000;

// A cached PCIe throughput pair is served without queuing a refresh until 30000 ms have passed on
// the monotonic clock since it was refreshed.
constexpr uint64_t kPcieCacheTtlMs = 30000;

// Most retired-page records the pending-page reading makes room for. A device stops retiring
// pages at its bad-page threshold, a few hundred pages, and the record table on its EEPROM holds
// a few thousand entries at most; 65536 records (1.5 MiB) lie far above both, while a count the
// library claims wrongly, up to 2^32 records (about 100 GiB), is never allocated.
constexpr uint32_t kMaxRetiredPageRecords = 65536;

// Sizes for one CPER read in get_qfid: 64 KiB of record bytes, up to 256 header pointers, and up
// to 12 qfids per record.
constexpr size_t kCperBufferSize = 65536;
constexpr uint64_t kCperMaxEntries = 256;
constexpr uint32_t kCperMaxQfids = 12;
constexpr uint32_t kCperAllSeverities = 7;

// Raised in create_smi_counter only around creating and starting a counter, then relinquished.
constexpr cap_value_t kCounterCapability = 1;  // overrides file access checks

// The library's block of each error-count block, in field order (field 602 + 2k, 603 + 2k and
// 640 + k are block k). UMC, the library's first block, is not first here.
constexpr jovsmi_gpu_block_t kEccBlocks[19] = {
    JOVSMI_GPU_BLOCK_SDMA, JOVSMI_GPU_BLOCK_GFX,  JOVSMI_GPU_BLOCK_MMHUB,      JOVSMI_GPU_BLOCK_ATHUB,
    JOVSMI_GPU_BLOCK_PCIE_BIF, JOVSMI_GPU_BLOCK_HDP, JOVSMI_GPU_BLOCK_TORV_BRASK, JOVSMI_GPU_BLOCK_DF,
    JOVSMI_GPU_BLOCK_SMN,  JOVSMI_GPU_BLOCK_SEM,  JOVSMI_GPU_BLOCK_MP0,        JOVSMI_GPU_BLOCK_MP1,
    JOVSMI_GPU_BLOCK_FUSE, JOVSMI_GPU_BLOCK_UMC,  JOVSMI_GPU_BLOCK_MCA,        JOVSMI_GPU_BLOCK_VCN,
    JOVSMI_GPU_BLOCK_JPEG, JOVSMI_GPU_BLOCK_IH,   JOVSMI_GPU_BLOCK_MPIO,
};

// The only fields bulk_fetch_smi_fields answers from the metrics record. Other requested fields
// are skipped there and must go through the single fetch.
const std::set<kiv_field_t> kiv_bulk_fields = {KIV_FI_GPU_CLOCK, KIV_FI_MEMORY_TEMP,
                                               KIV_FI_GPU_TEMP, KIV_FI_POWER_USAGE,
                                               KIV_FI_GPU_UTIL};

// Both ends are inclusive: in_range(5, 5, 5) is true.
bool in_range(uint32_t field, uint32_t first, uint32_t last) {
  return field >= first && field <= last;
}

// The same two ranges that acquire_smi_handle maps to the TORV and TORV data-out event groups.
bool is_event_counter_field(uint32_t field) {
  return in_range(field, KIV_EVNT_TORV_0_NOP_TX, KIV_EVNT_TORV_1_BEATS_TX) ||
         in_range(field, KIV_EVNT_TORV_0_THRPUT, KIV_EVNT_TORV_5_THRPUT);
}

// Fields that fetch_metrics_field answers from one metrics record through metrics_reading.
bool is_metrics_field(uint32_t field) {
  return in_range(field, KIV_FI_PCIE_BANDWIDTH, KIV_FI_PCIE_NAK_SENT_COUNT_ACC) ||
         in_range(field, KIV_FI_GFX_ACTIVITY_ACC, KIV_FI_ACCUMULATION_COUNTER) ||
         in_range(field, KIV_FI_GPU_GFX_BUSY_INST, KIV_FI_GPU_JPEG_BUSY_INST) ||
         in_range(field, KIV_FI_TORV_0_READ_KB, KIV_FI_TORV_TOTAL_WRITE_KB);
}

// A double reading cut toward zero; out of range saturates and NaN reads 0, so a wild library
// figure can neither wrap nor make the conversion undefined.
int64_t clamp_to_int64(double d) {
  if (std::isnan(d)) return 0;
  // int64 max, 2^63 - 1, cannot be held exactly in a double; near there the nearest double is
  // 2^63. Comparing with 2^63 itself therefore catches every value the cast could not hold. Values
  // inside the range are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// A signed reading times a unit factor, saturating instead of overflowing.
int64_t scale_clamped(int64_t v, int64_t factor) {
  // factor must be positive, as every caller's constant is. Example: v = 10^13 with factor 10^6 is
  // above max / 10^6 (about 9.22 * 10^12), so the result is int64 max.
  if (v > std::numeric_limits<int64_t>::max() / factor) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min() / factor) return std::numeric_limits<int64_t>::min();
  return v * factor;
}

// A sum of counts that stops at the largest figure a value holds (its signed 64-bit integer)
// instead of wrapping or turning negative.
uint64_t saturating_add(uint64_t sum, uint64_t count) {
  // The cap is int64 max, not uint64 max, because sums end up in the signed l_int. Example: sum =
  // kMax - 5 and count = 5 meets count >= kMax - sum and gives kMax; a count of 4 adds normally.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return (sum >= kMax || count >= kMax - sum) ? kMax : sum + count;
}

// A 32-bit reading that also uses the 16-bit all-ones pattern for not available.
bool is_u32_or_u16_not_available(uint32_t v) {
  // Example: a clock of 0xFFFF MHz held in a 32-bit member counts as not available, not as 65535
  // MHz.
  return v == kU16NotSupported || v == kU32NotSupported;
}

// A member of the metrics record widened to 64 bits: all ones at its own width becomes the
// 64-bit all-ones reading.
uint64_t widen(uint16_t v) { return v == 0xFFFF ? kU64NotSupported : v; }
// A 32-bit member's 0xFFFFFFFF must become the 64-bit pattern, because callers compare only with
// kU64NotSupported.
uint64_t widen(uint32_t v) { return v == kU32NotSupported ? kU64NotSupported : v; }
// Already 64 bits wide, so its all-ones value is the 64-bit pattern already.
uint64_t widen(uint64_t v) { return v; }

// Reverses as_status: the status kept in value->status as int32_t goes back to the library enum
// bit for bit.
jovsmi_status_t to_smi(int32_t status) {
  return static_cast<jovsmi_status_t>(static_cast<uint32_t>(status));
}

int32_t as_status(uint32_t status) { return static_cast<int32_t>(status); }

// Marks the reading a success, so a status set earlier is overwritten.
void set_integer(kiv_field_value* value, int64_t reading) {
  value->status = JOVSMI_STATUS_SUCCESS;
  value->type = INTEGER;
  value->value.l_int = reading;
}

// Only the status changes: type and value keep what they held, which is the zeroed INTEGER from
// fetch_smi_field's memset unless a helper set them.
void set_not_available(kiv_field_value* value) { value->status = JOVSMI_STATUS_NOT_SUPPORTED; }

// Stores an unsigned reading of the library with its raw status; all ones means not available.
template <typename T>
void store_raw(kiv_field_value* value, jovsmi_status_t r, T reading) {
  // The library's own status is kept as is, not mapped. On failure the reading is ignored.
  value->status = as_status(r);
  if (r != JOVSMI_STATUS_SUCCESS) return;
  // The maximum of T is the all-ones value at the reading's own width, such as 0xFFFF for a
  // uint16_t.
  if (reading == std::numeric_limits<T>::max()) {
    set_not_available(value);
  } else {
    set_integer(value, static_cast<int64_t>(reading));
  }
}

// The same with the service's status.
template <typename T>
void store_mapped(kiv_field_value* value, jovsmi_status_t r, T reading) {
  // Unlike store_raw, a failure is stored as Smi2KivError's mapping of r, cast to the status type.
  if (r != JOVSMI_STATUS_SUCCESS) {
    value->status = as_status(Smi2KivError(r));
    return;
  }
  if (reading == std::numeric_limits<T>::max()) {
    set_not_available(value);
  } else {
    set_integer(value, static_cast<int64_t>(reading));
  }
}

// Temperatures come in whole degrees; all bits set is the library's not-available reading.
void store_temperature(kiv_field_value* value, jovsmi_status_t r, int64_t degrees) {
  value->status = as_status(r);
  if (r != JOVSMI_STATUS_SUCCESS) return;
  // -1 is all bits set in the signed 64-bit reading.
  if (degrees == -1) {
    set_not_available(value);
  } else {
    // Example: 45 degrees is stored as 45000.
    set_integer(value, scale_clamped(degrees, kMilliPerUnit));
  }
}

// Severity text for get_qfid's output; any other severity value reads UNKNOWN.
const char* cper_severity_name(uint32_t severity) {
  switch (severity) {
    case JOVSMI_CPER_SEV_NON_FATAL_UNCORRECTED: return "UNCORRECTED";
    case JOVSMI_CPER_SEV_FATAL: return "FATAL";
    case JOVSMI_CPER_SEV_NON_FATAL_CORRECTED: return "CORRECTED";
    default: return "UNKNOWN";
  }
}

// Used in log text. Falls back to field_id_string when the description table has no entry.
std::string field_description_name(kiv_field_t field_id) {
  const fld_id2name_map_t& table = get_field_id_description_from_id();
  auto it = table.find(field_id);
  return it == table.end() ? std::string(field_id_string(field_id)) : it->second.name;
}

// Memory figures of one memory type: total, used or free.
enum class MemoryFigure { kTotal, kUsed, kFree };

// Both queries run for every figure, so a failed usage query also fails a total-only field, which
// then carries the usage query's status.
void fetch_memory_figure(jovsmi_processor_handle handle, jovsmi_memory_type_t type,
                         MemoryFigure figure, kiv_field_value* value) {
  uint64_t total = 0;
  jovsmi_status_t r = jovsmi_get_gpu_memory_total(handle, type, &total);
  if (r != JOVSMI_STATUS_SUCCESS) {
    value->status = as_status(r);
    return;
  }
  uint64_t used = 0;
  r = jovsmi_get_gpu_memory_usage(handle, type, &used);
  if (r != JOVSMI_STATUS_SUCCESS) {
    value->status = as_status(r);
    return;
  }
  // Only the figures a field is made of decide whether it is available: a total stays good
  // beside a usage the library cannot give, and the other way round.
  const bool total_missing = total == kU64NotSupported;
  const bool used_missing = used == kU64NotSupported;
  switch (figure) {
    case MemoryFigure::kTotal:
      if (total_missing) {
        set_not_available(value);
      } else {
        set_integer(value, static_cast<int64_t>(total));
      }
      break;
    case MemoryFigure::kUsed:
      if (used_missing) {
        set_not_available(value);
      } else {
        set_integer(value, static_cast<int64_t>(used));
      }
      break;
    // Used can run ahead of total while the driver updates the two; free is never negative.
    case MemoryFigure::kFree:
      if (total_missing || used_missing) {
        set_not_available(value);
      } else {
        // Example: total 16 GiB and used 17 GiB during an update give free 0, not a wrapped huge
        // number.
        set_integer(value, static_cast<int64_t>(used > total ? 0 : total - used));
      }
      break;
  }
}

// The 64-bit member of the violation record that a violation field reads.
uint64_t violation_member(const jovsmi_violation_status_t& v, kiv_field_t field_id) {
  // The two-dimensional members are read only at [0][0]. A field with no case gets the 64-bit
  // all-ones value, which store_mapped turns into not available.
  switch (field_id) {
    case KIV_HEALTH_POWER_THROTTLE_TIME: return v.acc_ppt_pwr;
    case KIV_HEALTH_THERMAL_THROTTLE_TIME: return v.acc_socket_thrm;
    case KIV_HEALTH_VIOLATION_COUNTER: return v.acc_counter;
    case KIV_HEALTH_PROCHOT_RESIDENCY_ACC: return v.acc_prochot_thrm;
    case KIV_HEALTH_PROCHOT_RESIDENCY_PCT: return v.per_prochot_thrm;
    case KIV_HEALTH_PPT_RESIDENCY_PCT: return v.per_ppt_pwr;
    case KIV_HEALTH_SOCKET_THRM_ACC: return v.acc_socket_thrm;
    case KIV_HEALTH_SOCKET_THRM_PCT: return v.per_socket_thrm;
    case KIV_HEALTH_VR_THRM_ACC: return v.acc_vr_thrm;
    case KIV_HEALTH_VR_THRM_PCT: return v.per_vr_thrm;
    case KIV_HEALTH_HBM_THRM_ACC: return v.acc_hbm_thrm;
    case KIV_HEALTH_HBM_THRM_PCT: return v.per_hbm_thrm;
    case KIV_HEALTH_GFX_CLK_LMT_PWR_ACC: return v.acc_gfx_clk_below_host_limit_pwr[0][0];
    case KIV_HEALTH_GFX_CLK_LMT_PWR_PCT: return v.per_gfx_clk_below_host_limit_pwr[0][0];
    case KIV_HEALTH_GFX_CLK_LMT_THM_ACC: return v.acc_gfx_clk_below_host_limit_thm[0][0];
    case KIV_HEALTH_GFX_CLK_LMT_THM_PCT: return v.per_gfx_clk_below_host_limit_thm[0][0];
    case KIV_HEALTH_LOW_UTIL_ACC: return v.acc_low_utilization[0][0];
    case KIV_HEALTH_LOW_UTIL_PCT: return v.per_low_utilization[0][0];
    case KIV_HEALTH_GFX_CLK_LMT_TOTAL_ACC: return v.acc_gfx_clk_below_host_limit_total[0][0];
    case KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT: return v.per_gfx_clk_below_host_limit_total[0][0];
    default: return kU64NotSupported;
  }
}

// The reading of a metrics-family field, 64-bit all ones when not available.
uint64_t metrics_reading(const jovsmi_gpu_metrics_t& m, uint32_t field) {
  // Per-link fields index the array by their offset from the first field: the fourth read field
  // reads element 3.
  if (in_range(field, KIV_FI_TORV_0_READ_KB, KIV_FI_TORV_7_READ_KB)) {
    return widen(m.torv_read_data_acc[field - KIV_FI_TORV_0_READ_KB]);
  }
  if (in_range(field, KIV_FI_TORV_0_WRITE_KB, KIV_FI_TORV_7_WRITE_KB)) {
    return widen(m.torv_write_data_acc[field - KIV_FI_TORV_0_WRITE_KB]);
  }
  if (field == KIV_FI_TORV_TOTAL_READ_KB || field == KIV_FI_TORV_TOTAL_WRITE_KB) {
    const uint64_t* links =
        field == KIV_FI_TORV_TOTAL_READ_KB ? m.torv_read_data_acc : m.torv_write_data_acc;
    // Links that are not available are skipped, and the sum saturates. A sum of zero, whether
    // every link was missing or every link read zero, reads as not available.
    uint64_t sum = 0;
    for (int i = 0; i < JOVSMI_MAX_NUM_TORV_LINKS; ++i) {
      const uint64_t link = widen(links[i]);
      if (link == kU64NotSupported) continue;
      sum = saturating_add(sum, link);
    }
    return sum == 0 ? kU64NotSupported : sum;
  }
  switch (field) {
    case KIV_FI_PCIE_BANDWIDTH: return widen(m.pcie_bandwidth_inst);
    case KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY: return widen(m.pcie_lc_perf_other_end_recovery);
    case KIV_FI_PCIE_NAK_RCVD_COUNT_ACC: return widen(m.pcie_nak_rcvd_count_acc);
    case KIV_FI_PCIE_NAK_SENT_COUNT_ACC: return widen(m.pcie_nak_sent_count_acc);
    case KIV_FI_GFX_ACTIVITY_ACC: return widen(m.gfx_activity_acc);
    case KIV_FI_MEM_ACTIVITY_ACC: return widen(m.mem_activity_acc);
    case KIV_FI_ACCUMULATION_COUNTER: return widen(m.accumulation_counter);
    case KIV_FI_GPU_GFX_BUSY_INST: return widen(m.xcp_stats[0].gfx_busy_inst[0]);
    case KIV_FI_GPU_VCN_BUSY_INST: return widen(m.xcp_stats[0].vcn_busy[0]);
    case KIV_FI_GPU_JPEG_BUSY_INST: return widen(m.xcp_stats[0].jpeg_busy[0]);
    default: return kU64NotSupported;
  }
}

// Milliseconds since steady_clock's epoch; the default clock when the constructor gets a null one.
uint64_t steady_clock_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// ---- construction, destruction, worker -----------------------------------------------------

KivMetricFetcherImpl::KivMetricFetcherImpl() : KivMetricFetcherImpl(MonotonicClock()) {}

// A null clock falls back to steady_clock_ms. task_started_ is true before the worker starts, and
// the worker is launched in the body, after every member initializer has run.
KivMetricFetcherImpl::KivMetricFetcherImpl(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock(steady_clock_ms)), task_started_(true) {
  updater_ = std::async(std::launch::async, [this] { run_worker(); });
}

// The flag is cleared under task_mutex_ so the worker's wait predicate sees it, and only then
// notified. The future is waited on before counters are stopped, so no refresh is still running
// while they are torn down.
KivMetricFetcherImpl::~KivMetricFetcherImpl() {
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    task_started_ = false;
  }
  cv_.notify_all();
  if (updater_.valid()) updater_.wait();

  // Counters still held would stay open in the library for the rest of the process.
  for (auto& entry : smi_data_) {
    const jovsmi_event_handle_t evt = entry.second->evt_handle;
    jovsmi_gpu_control_counter(evt, JOVSMI_CNTR_CMD_STOP, nullptr);
    jovsmi_gpu_destroy_counter(evt);
  }
  smi_data_.clear();
}

void KivMetricFetcherImpl::run_worker() {
  // Once the flag clears, the worker runs at most the task it takes on waking and leaves any
  // others in the queue.
  while (task_started_) {
    MetricTask task;
    {
      std::unique_lock<std::mutex> lock(task_mutex_);
      cv_.wait(lock, [this] { return !updated_tasks_.empty() || !task_started_; });
      // Waking with an empty queue only happens once the flag is false; continue then goes back to
      // the loop test, which exits.
      if (updated_tasks_.empty()) continue;
      task = updated_tasks_.front();
      updated_tasks_.pop();
    }
    // One failed refresh must not end the worker: the PCIe fields would never refresh again.
    try {
      // The task runs outside task_mutex_, so readers of the cache are not held up for the length
      // of a library call.
      task.task(this, task.field);
    } catch (const std::exception& e) {
      KIV_LOG(0, "Async refresh of " << task.field.gpu_index << ":"
                                     << field_id_string(task.field.field_id)
                                     << " failed: " << e.what());
    } catch (...) {
      KIV_LOG(0, "Async refresh of " << task.field.gpu_index << ":"
                                     << field_id_string(task.field.field_id)
                                     << " failed with an unknown exception");
    }
  }
}

// Wall-clock milliseconds since the Unix epoch, used for timestamps and latency; cache freshness
// uses monotonic_ms instead. Example: tv_sec 1 and tv_usec 250000 give 1250.
uint64_t KivMetricFetcherImpl::now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// ---- single fetch --------------------------------------------------------------------------

kiv_status_t KivMetricFetcherImpl::fetch_smi_field(uint32_t gpu_index, kiv_field_t field_id,
                                                   kiv_field_value* value) {
  // A null value is the only argument error; every other problem is reported through the return
  // code and value->status.
  if (value == nullptr) return KIV_ST_BAD_PARAMETER;

  // With the value zeroed first, every early return leaves the field id, INTEGER type and
  // NOT_SUPPORTED status in place.
  std::memset(value, 0, sizeof(*value));
  value->field_id = field_id;
  value->type = INTEGER;
  value->status = JOVSMI_STATUS_NOT_SUPPORTED;
  jovsmi_processor_handle handle = nullptr;

  const kiv_entity_info_t info = kiv_get_info_from_entity_index(gpu_index);

  // The GPU count comes from the flat handle table without a handle lookup. A missing or empty
  // table falls through to the normal lookup with gpu_index.
  if (field_id == KIV_FI_GPU_COUNT) {
    std::shared_ptr<const GpuHandleTable> table = get_flat_gpu_table();
    if (table && !table->empty()) {
      value->ts = now();
      set_integer(value, static_cast<int64_t>(table->size()));
      return KIV_ST_OK;
    }
  }

  // A device that is not found logs at level 2, any other lookup failure at level 0. Partition
  // instances are named g<device>.<instance> in the message.
  const jovsmi_status_t lookup = get_processor_handle_from_id(gpu_index, &handle);
  if (lookup != JOVSMI_STATUS_SUCCESS) {
    std::string device;
    if (info.entity_role == KIV_DEVICE_ROLE_PARTITION_INSTANCE) {
      device = "g" + std::to_string(info.device_index) + "." + std::to_string(info.instance_index);
    } else {
      device = std::to_string(info.device_index);
    }
    KIV_LOG(lookup == JOVSMI_STATUS_NOT_FOUND ? 2 : 0,
            "Failed to get processor handle for device " << device << " error: " << lookup);
    return Smi2KivError(lookup);
  }

  bool is_cpu = info.device_type == KIV_DEVICE_TYPE_CPU;
  // A CPU field on an index not typed as CPU asks the library for the processor type. Only a
  // JOV_CPU processor goes on, as a CPU.
  if (in_range(field_id, KIV_FI_CPU_FIRST, KIV_FI_CPU_LAST) && !is_cpu) {
    jovsmi_processor_type_t type = JOVSMI_PROCESSOR_TYPE_UNKNOWN;
    const jovsmi_status_t r = jovsmi_get_processor_type(handle, &type);
    if (r != JOVSMI_STATUS_SUCCESS || type != JOVSMI_PROCESSOR_TYPE_JOV_CPU) {
      KIV_LOG(0, "CPU field " << field_id_string(field_id) << " requested for non-CPU device "
                              << gpu_index << " (type: " << info.device_type << ")");
      return KIV_ST_NOT_SUPPORTED;
    }
    KIV_LOG(2, "Auto-detected CPU device for index " << gpu_index);
    is_cpu = true;
  }

  if (!is_field_valid(field_id)) {
    KIV_LOG(0, "Fail to fetch field " << static_cast<uint32_t>(field_id) << " which is not supported");
    return KIV_ST_NOT_SUPPORTED;
  }

  // Partition instances pass whatever their device type; any other entity must be a GPU or a CPU.
  if (info.entity_role != KIV_DEVICE_ROLE_PARTITION_INSTANCE &&
      info.device_type != KIV_DEVICE_TYPE_GPU && info.device_type != KIV_DEVICE_TYPE_CPU) {
    KIV_LOG(0, "Unsupported device type for fetching field: " << field_id_string(field_id));
    return KIV_ST_NOT_SUPPORTED;
  }

  // Stamped before dispatch, so latency below is the dispatch time in milliseconds.
  value->ts = now();

  bool async_fetching = false;
  kiv_status_t result;
  // CPU fields are not read here: result is NOT_SUPPORTED and the value keeps its NOT_SUPPORTED
  // status.
  if (is_cpu) {
    result = KIV_ST_NOT_SUPPORTED;
  } else if (info.entity_role == KIV_DEVICE_ROLE_PARTITION_INSTANCE) {
    result = fetch_gpu_partition_field_(gpu_index, field_id, value);
  } else {
    result = fetch_gpu_field_(gpu_index, field_id, value, handle, &async_fetching);
  }
  if (result != KIV_ST_OK) {
    KIV_LOG(0, "Fetch status is not ok error: " << static_cast<uint32_t>(result));
  }

  const uint64_t latency = now() - value->ts;

  // The return code follows value->status, not result: any nonzero status returns
  // KIV_ST_SMI_ERROR, while a nonzero result with status 0 still returns KIV_ST_OK.
  if (value->status != 0) {
    // A PCIe field that is waiting for its refresh logs at level 2 rather than as a failure,
    // though it still returns KIV_ST_SMI_ERROR.
    if (async_fetching) {
      KIV_LOG(2, "Async fetch " << field_id_string(field_id));
    } else {
      KIV_LOG(0, "Fail to fetch " << gpu_index << ":" << field_id_string(field_id)
                                  << " with tsmi error code " << value->status << ", latency "
                                  << latency);
    }
    return KIV_ST_SMI_ERROR;
  }

  switch (value->type) {
    case INTEGER:
      KIV_LOG(2, "Fetch " << gpu_index << ":" << field_id_string(field_id) << ":"
                          << value->value.l_int << ", latency " << latency);
      break;
    case DOUBLE:
      KIV_LOG(2, "Fetch " << gpu_index << ":" << field_id_string(field_id) << ":"
                          << value->value.dbl << ", latency " << latency);
      break;
    case STRING:
      KIV_LOG(2, "Fetch " << gpu_index << ":" << field_id_string(field_id) << ":"
                          << value->value.str << ", latency " << latency);
      break;
    default:
      break;
  }
  return KIV_ST_OK;
}

// ---- physical GPU readings -----------------------------------------------------------------

kiv_status_t KivMetricFetcherImpl::fetch_gpu_field_(uint32_t gpu_index, kiv_field_t field_id,
                                                    kiv_field_value* value,
                                                    jovsmi_processor_handle handle,
                                                    bool* async_fetching) {
  // Each helper leaves its outcome in value->status; finish maps that status back to a kiv status.
  const uint32_t f = field_id;
  auto finish = [value]() { return Smi2KivError(to_smi(value->status)); };

  // Range checks come before the switch, so a field caught by a range never reaches the switch.
  if (in_range(f, KIV_FI_ECC_FIRST, KIV_FI_ECC_MPIO_UE)) {
    get_ecc(gpu_index, field_id, value);
    return finish();
  }
  if (f == KIV_FI_ECC_CORRECT_TOTAL || f == KIV_FI_ECC_UNCORRECT_TOTAL) {
    get_ecc_total(gpu_index, field_id, value);
    return finish();
  }
  if (in_range(f, KIV_FI_ECC_SDMA_DE, KIV_FI_ECC_MPIO_DE)) {
    get_ecc_deferred(gpu_index, field_id, value);
    return finish();
  }
  if (f == KIV_FI_ECC_DEFERRED_TOTAL) {
    get_ecc_deferred_total(gpu_index, value);
    return finish();
  }
  if (f == KIV_FI_QFID) {
    get_qfid(gpu_index, value);
    return finish();
  }
  if (is_event_counter_field(f)) {
    read_smi_counter(gpu_index, field_id, value);
    return finish();
  }
  if (is_metrics_field(f)) {
    fetch_metrics_field(handle, field_id, value);
    return finish();
  }
  // Each violation field reads the whole record. The memset makes any member the library does not
  // fill read as zero.
  if (in_range(f, KIV_HEALTH_POWER_THROTTLE_TIME, KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT)) {
    jovsmi_violation_status_t violation;
    std::memset(&violation, 0, sizeof(violation));
    const jovsmi_status_t r = jovsmi_get_violation_status(handle, &violation);
    store_mapped(value, r, violation_member(violation, field_id));
    return finish();
  }

  switch (field_id) {
    case KIV_FI_DEV_NAME:
    case KIV_FI_OAM_ID:
    case KIV_FI_DEV_ID:
    case KIV_FI_REV_ID:
    case KIV_FI_TARGET_GRAPHICS_VERSION:
    case KIV_FI_NUM_OF_COMPUTE_UNITS:
    case KIV_FI_UUID: {
      jovsmi_asic_info_t asic;
      std::memset(&asic, 0, sizeof(asic));
      const jovsmi_status_t r = jovsmi_get_gpu_asic_info(handle, &asic);
      // The name field gets STRING type before the status check, so a failed name still reports as
      // a string. UUID gets STRING type only on success.
      if (field_id == KIV_FI_DEV_NAME) value->type = STRING;
      value->status = as_status(r);
      if (r != JOVSMI_STATUS_SUCCESS) break;
      switch (field_id) {
        case KIV_FI_DEV_NAME:
          strncpy_with_null(value->value.str, asic.market_name, KIV_MAX_STR_LENGTH);
          break;
        case KIV_FI_UUID:
          value->type = STRING;
          strncpy_with_null(value->value.str, asic.asic_serial, KIV_MAX_STR_LENGTH);
          break;
        case KIV_FI_OAM_ID:
          // Only the 16-bit pattern: an identifier of all 32 bits is a position like any other.
          if (asic.oam_id == kU16NotSupported) {
            set_not_available(value);
          } else {
            set_integer(value, asic.oam_id);
          }
          break;
        // r is success here, so store_raw only applies the all-ones check at the member's width.
        case KIV_FI_DEV_ID: store_raw(value, r, asic.device_id); break;
        case KIV_FI_REV_ID: store_raw(value, r, asic.rev_id); break;
        case KIV_FI_TARGET_GRAPHICS_VERSION: store_raw(value, r, asic.target_graphics_version); break;
        case KIV_FI_NUM_OF_COMPUTE_UNITS: store_raw(value, r, asic.num_of_compute_units); break;
        default: break;
      }
      break;
    }
    case KIV_FI_GPU_PARTITION_COUNT: {
      uint16_t count = 0;
      const jovsmi_status_t r = get_num_partition(gpu_index, &count);
      value->status = as_status(r);
      if (r == JOVSMI_STATUS_SUCCESS) set_integer(value, count);
      break;
    }
    case KIV_FI_QEF_ID: {
      jovsmi_qef_info_t qef;
      std::memset(&qef, 0, sizeof(qef));
      const jovsmi_status_t r = jovsmi_get_gpu_qef_info(handle, &qef);
      store_raw(value, r, qef.qef_id);
      break;
    }
    case KIV_FI_GPU_CLOCK:
    case KIV_FI_MEM_CLOCK: {
      jovsmi_frequencies_t freq;
      std::memset(&freq, 0, sizeof(freq));
      const jovsmi_status_t r = jovsmi_get_clk_freq(
          handle, field_id == KIV_FI_GPU_CLOCK ? JOVSMI_CLK_TYPE_GFX : JOVSMI_CLK_TYPE_MEM, &freq);
      value->status = as_status(r);
      if (r != JOVSMI_STATUS_SUCCESS) break;
      // The current index must lie within both the array bound and the supported count. Example:
      // num_supported 3 and current 3 give not available.
      if (freq.current >= JOVSMI_MAX_NUM_FREQUENCIES || freq.current >= freq.num_supported) {
        set_not_available(value);
        break;
      }
      // The frequency table is in hertz already.
      store_raw(value, r, freq.frequency[freq.current]);
      break;
    }
    case KIV_FI_GPU_CLOCK_MIN:
    case KIV_FI_GPU_CLOCK_MAX:
    case KIV_FI_SOC_CLOCK:
    case KIV_FI_VCLK0:
    case KIV_FI_DCLK0: {
      jovsmi_clk_type_t type = JOVSMI_CLK_TYPE_GFX;
      if (field_id == KIV_FI_SOC_CLOCK) type = JOVSMI_CLK_TYPE_SOC;
      if (field_id == KIV_FI_VCLK0) type = JOVSMI_CLK_TYPE_VCLK0;
      if (field_id == KIV_FI_DCLK0) type = JOVSMI_CLK_TYPE_DCLK0;
      jovsmi_clk_info_t clk;
      std::memset(&clk, 0, sizeof(clk));
      const jovsmi_status_t r = jovsmi_get_clock_info(handle, type, &clk);
      value->status = as_status(r);
      if (r != JOVSMI_STATUS_SUCCESS) break;
      // clk.clk serves the SOC, VCLK0 and DCLK0 fields; the two GFX fields read min_clk and
      // max_clk. Example: 1500 MHz is stored as 1,500,000,000 Hz. The value is widened to int64
      // before multiplying, so it cannot overflow.
      uint32_t mhz = clk.clk;
      if (field_id == KIV_FI_GPU_CLOCK_MIN) mhz = clk.min_clk;
      if (field_id == KIV_FI_GPU_CLOCK_MAX) mhz = clk.max_clk;
      if (is_u32_or_u16_not_available(mhz)) {
        set_not_available(value);
      } else {
        set_integer(value, static_cast<int64_t>(mhz) * kHzPerMHz);
      }
      break;
    }
    case KIV_FI_MEMORY_TEMP:
    case KIV_FI_GPU_JUNCTION_TEMP: {
      int64_t degrees = 0;
      const jovsmi_status_t r = jovsmi_get_temp_metric(
          handle,
          field_id == KIV_FI_MEMORY_TEMP ? JOVSMI_TEMPERATURE_TYPE_VRAM
                                         : JOVSMI_TEMPERATURE_TYPE_HOTSPOT,
          JOVSMI_TEMP_CURRENT, &degrees);
      store_temperature(value, r, degrees);
      break;
    }
    case KIV_FI_GPU_TEMP: {
      int64_t degrees = 0;
      jovsmi_status_t r =
          jovsmi_get_temp_metric(handle, JOVSMI_TEMPERATURE_TYPE_EDGE, JOVSMI_TEMP_CURRENT, &degrees);
      // Only NOT_SUPPORTED for edge temperature falls back to hotspot; any other failure is stored
      // as it is.
      if (r == JOVSMI_STATUS_NOT_SUPPORTED) {
        degrees = 0;
        r = jovsmi_get_temp_metric(handle, JOVSMI_TEMPERATURE_TYPE_HOTSPOT, JOVSMI_TEMP_CURRENT,
                                   &degrees);
      }
      store_temperature(value, r, degrees);
      break;
    }
    case KIV_FI_POWER_USAGE: {
      jovsmi_power_info_t power;
      std::memset(&power, 0, sizeof(power));
      const jovsmi_status_t r = jovsmi_get_power_info(handle, &power);
      value->status = as_status(r);
      if (r != JOVSMI_STATUS_SUCCESS) {
        KIV_LOG(0, "jovsmi_get_power_info failed!");
        break;
      }
      // Average socket power is preferred and current socket power is the fallback. Example: 250 W
      // is stored as 250,000,000. When neither is available, the function returns NO_DATA with
      // status NOT_SUPPORTED and skips finish.
      if (!is_u32_or_u16_not_available(power.average_socket_power)) {
        KIV_LOG(2, "JOVSMI: using average_socket_power");
        set_integer(value, static_cast<int64_t>(power.average_socket_power) * kMicroPerUnit);
      } else if (!is_u32_or_u16_not_available(power.current_socket_power)) {
        KIV_LOG(2, "JOVSMI: using current_socket_power");
        set_integer(value, static_cast<int64_t>(power.current_socket_power) * kMicroPerUnit);
      } else {
        set_not_available(value);
        KIV_LOG(0, "JOVSMI: cannot get POWER_USAGE");
        return KIV_ST_NO_DATA;
      }
      break;
    }
    case KIV_FI_GPU_ENERGY: {
      uint64_t counter = 0;
      float resolution = 0.0f;
      uint64_t timestamp = 0;
      const jovsmi_status_t r = jovsmi_get_energy_count(handle, &counter, &resolution, &timestamp);
      value->status = as_status(r);
      if (r != JOVSMI_STATUS_SUCCESS) break;
      // A resolution that is not a finite, non-negative number makes any energy meaningless.
      if (counter == kU64NotSupported || !std::isfinite(resolution) || resolution < 0.0f) {
        set_not_available(value);
      } else {
        set_integer(value, clamp_to_int64(static_cast<double>(counter) *
                                          static_cast<double>(resolution)));
      }
      break;
    }
    case KIV_FI_PCIE_TX:
    case KIV_FI_PCIE_RX:
      *async_fetching = async_get_pcie_throughput(gpu_index, field_id, value);
      break;
    case KIV_FI_PCIE_SPEED:
    case KIV_FI_PCIE_MAX_SPEED:
    case KIV_FI_PCIE_REPLAY_ROLLOVER:
    case KIV_FI_PCIE_BANDWIDTH_BIDIR:
    case KIV_HEALTH_PCIE_REPLAY_COUNT: {
      jovsmi_pcie_info_t pcie;
      std::memset(&pcie, 0, sizeof(pcie));
      const jovsmi_status_t r = jovsmi_get_pcie_info(handle, &pcie);
      uint64_t reading = 0;
      switch (field_id) {
        case KIV_FI_PCIE_SPEED: reading = widen(pcie.pcie_metric.pcie_speed); break;
        case KIV_FI_PCIE_MAX_SPEED: reading = widen(pcie.pcie_static.max_pcie_speed); break;
        case KIV_FI_PCIE_REPLAY_ROLLOVER:
          // Read without widen, but with the same effect: a 32-bit all-ones count becomes the
          // 64-bit pattern.
          reading = pcie.pcie_metric.pcie_replay_roll_over_count == kU32NotSupported
                        ? kU64NotSupported
                        : pcie.pcie_metric.pcie_replay_roll_over_count;
          break;
        case KIV_FI_PCIE_BANDWIDTH_BIDIR: reading = widen(pcie.pcie_metric.pcie_bandwidth); break;
        // The replay count is the only field whose reading is taken as it is; it is also the only
        // one stored through store_mapped.
        default: reading = pcie.pcie_metric.pcie_replay_count; break;
      }
      if (field_id == KIV_HEALTH_PCIE_REPLAY_COUNT) {
        store_mapped(value, r, reading);
      } else {
        store_raw(value, r, reading);
      }
      break;
    }
    case KIV_FI_GPU_UTIL:
    case KIV_FI_GPU_MEMORY_ACTIVITY: {
      jovsmi_engine_usage_t usage;
      std::memset(&usage, 0, sizeof(usage));
      const jovsmi_status_t r = jovsmi_get_gpu_activity(handle, &usage);
      value->status = as_status(r);
      if (r != JOVSMI_STATUS_SUCCESS) break;
      // GPU_UTIL reads gfx_activity and GPU_MEMORY_ACTIVITY reads umc_activity; either the 16-bit
      // or the 32-bit all-ones value means not available.
      const uint32_t pct = field_id == KIV_FI_GPU_UTIL ? usage.gfx_activity : usage.umc_activity;
      if (is_u32_or_u16_not_available(pct)) {
        set_not_available(value);
      } else {
        set_integer(value, pct);
      }
      break;
    }
    case KIV_FI_GPU_MEMORY_USAGE: {
      uint64_t used = 0;
      const jovsmi_status_t r = jovsmi_get_gpu_memory_usage(handle, JOVSMI_MEM_TYPE_VRAM, &used);
      store_raw(value, r, used);
      break;
    }
    case KIV_FI_GPU_MEMORY_TOTAL: {
      uint64_t total = 0;
      const jovsmi_status_t r = jovsmi_get_gpu_memory_total(handle, JOVSMI_MEM_TYPE_VRAM, &total);
      store_raw(value, r, total);
      break;
    }
    case KIV_FI_GPU_MM_ENC_UTIL:
      // No library call is made: the function returns NO_DATA, and the status stays NOT_SUPPORTED.
      KIV_LOG(0, "JOVSMI Not Supported: cannot get MM_ENC_ACTIVITY");
      return KIV_ST_NO_DATA;
    case KIV_FI_GPU_MM_DEC_UTIL: {
      jovsmi_utilization_counter_t counter;
      std::memset(&counter, 0, sizeof(counter));
      // A single counter of the coarse decoder type is requested; its value is stored with
      // store_raw.
      counter.type = JOVSMI_COARSE_DECODER_ACTIVITY;
      uint64_t timestamp = 0;
      const jovsmi_status_t r = jovsmi_get_utilization_count(handle, &counter, 1, &timestamp);
      store_raw(value, r, counter.value);
      break;
    }
    case KIV_FI_GPU_MEMORY_MAX_BANDWIDTH: {
      jovsmi_vram_info_t vram;
      std::memset(&vram, 0, sizeof(vram));
      const jovsmi_status_t r = jovsmi_get_gpu_vram_info(handle, &vram);
      store_raw(value, r, vram.vram_max_bandwidth);
      break;
    }
    case KIV_FI_GPU_MEMORY_CUR_BANDWIDTH:
      fetch_memory_cur_bandwidth(gpu_index, handle, value);
      break;
    case KIV_FI_GPU_BUSY_PERCENT: {
      uint32_t busy = 0;
      const jovsmi_status_t r = jovsmi_get_gpu_busy_percent(handle, &busy);
      store_mapped(value, r, busy);
      break;
    }
    case KIV_FI_GPU_MEMORY_FREE:
    case KIV_FI_GPU_VIS_VRAM_TOTAL:
    case KIV_FI_GPU_VIS_VRAM_USED:
    case KIV_FI_GPU_VIS_VRAM_FREE:
    case KIV_FI_GPU_GTT_TOTAL:
    case KIV_FI_GPU_GTT_USED:
    case KIV_FI_GPU_GTT_FREE: {
      // Fields 512 to 518: free VRAM, then total, used and free of each further memory type.
      static const struct {
        jovsmi_memory_type_t type;
        MemoryFigure figure;
      } kMemoryFields[] = {
          {JOVSMI_MEM_TYPE_VRAM, MemoryFigure::kFree},
          {JOVSMI_MEM_TYPE_VIS_VRAM, MemoryFigure::kTotal},
          {JOVSMI_MEM_TYPE_VIS_VRAM, MemoryFigure::kUsed},
          {JOVSMI_MEM_TYPE_VIS_VRAM, MemoryFigure::kFree},
          {JOVSMI_MEM_TYPE_GTT, MemoryFigure::kTotal},
          {JOVSMI_MEM_TYPE_GTT, MemoryFigure::kUsed},
          {JOVSMI_MEM_TYPE_GTT, MemoryFigure::kFree},
      };
      // The row is the field's offset from the first memory field. Example: the GTT used field is
      // the sixth, row 5, GTT with kUsed.
      const auto& row = kMemoryFields[field_id - KIV_FI_GPU_MEMORY_FREE];
      fetch_memory_figure(handle, row.type, row.figure, value);
      break;
    }
    case KIV_FI_GPU_PAGE_RETRIED: {
      uint32_t pages = 0;
      // With a null record array the library gives only the count.
      const jovsmi_status_t r = jovsmi_get_gpu_bad_page_info(handle, &pages, nullptr);
      store_raw(value, r, pages);
      break;
    }
    case KIV_HEALTH_TORV_ERROR: {
      jovsmi_torv_err_status_t link_status = JOVSMI_TORV_STATUS_NO_ERRORS;
      const jovsmi_status_t r = jovsmi_gpu_torv_error_status(handle, &link_status);
      // The link error status is stored as its numeric enum value.
      store_mapped(value, r, static_cast<uint32_t>(link_status));
      break;
    }
    case KIV_HEALTH_RETIRED_PAGE_NUM: {
      uint32_t pages = 0;
      const jovsmi_status_t r = jovsmi_get_gpu_bad_page_info(handle, &pages, nullptr);
      store_mapped(value, r, pages);
      break;
    }
    case KIV_HEALTH_PENDING_PAGE_NUM: {
      uint32_t count = 0;
      // Two calls: the first, with a null array, gets the count; the second fills an array of that
      // size.
      jovsmi_status_t r = jovsmi_get_gpu_bad_page_info(handle, &count, nullptr);
      if (r != JOVSMI_STATUS_SUCCESS) {
        value->status = as_status(Smi2KivError(r));
        break;
      }
      if (count == kU32NotSupported) {
        set_not_available(value);
        break;
      }
      if (count == 0) {
        set_integer(value, 0);
        break;
      }
      if (count > kMaxRetiredPageRecords) {
        KIV_LOG(1, "Retired page count " << count << " of GPU " << gpu_index << " exceeds "
                                         << kMaxRetiredPageRecords
                                         << " records; pending pages not read");
        set_not_available(value);
        break;
      }
      std::vector<jovsmi_retired_page_record_t> records(count);
      // Zeroed so that records the library does not fill read as zero in count_pending_bad_pages.
      std::memset(records.data(), 0, records.size() * sizeof(records[0]));
      // In and out: it passes the array's capacity and comes back as the number of records
      // reported.
      uint32_t returned = count;
      r = jovsmi_get_gpu_bad_page_info(handle, &returned, records.data());
      if (r != JOVSMI_STATUS_SUCCESS) {
        value->status = as_status(Smi2KivError(r));
        break;
      }
      // The library may report more pages than the array it filled holds.
      const uint32_t n = std::min(returned, count);
      set_integer(value, static_cast<int64_t>(count_pending_bad_pages(records.data(), n)));
      break;
    }
    case KIV_HEALTH_RETIRED_PAGE_LIMIT: {
      uint32_t threshold = 0;
      const jovsmi_status_t r = jovsmi_get_gpu_bad_page_threshold(handle, &threshold);
      store_mapped(value, r, threshold);
      break;
    }
    case KIV_HEALTH_EEPROM_CONFIG_VALID: {
      // Success stores 1 and a corrupted EEPROM stores 0; both are successful readings. Any other
      // status is mapped and stored as a failure.
      const jovsmi_status_t r = jovsmi_gpu_validate_ras_eeprom(handle);
      if (r == JOVSMI_STATUS_SUCCESS) {
        set_integer(value, 1);
      } else if (r == JOVSMI_STATUS_CORRUPTED_EEPROM) {
        set_integer(value, 0);
      } else {
        value->status = as_status(Smi2KivError(r));
      }
      break;
    }
    default:
      // Returns without finish; the value keeps status NOT_SUPPORTED.
      return KIV_ST_NOT_SUPPORTED;
  }
  return finish();
}

// Every call reads the whole metrics record for one field. A failed read leaves the library's
// status and no value.
void KivMetricFetcherImpl::fetch_metrics_field(jovsmi_processor_handle handle,
                                               kiv_field_t field_id, kiv_field_value* value) {
  jovsmi_gpu_metrics_t metrics;
  std::memset(&metrics, 0, sizeof(metrics));
  const jovsmi_status_t r = jovsmi_get_gpu_metrics_info(handle, &metrics);
  value->status = as_status(r);
  KIV_LOG(2, "Read the gpu metrics:" << r);
  if (r != JOVSMI_STATUS_SUCCESS) return;

  const uint64_t reading = metrics_reading(metrics, field_id);
  if (reading == kU64NotSupported) {
    KIV_LOG(2, "The gpu metrics return max value which indicate not supported:" << reading);
    set_not_available(value);
    return;
  }
  set_integer(value, static_cast<int64_t>(reading));
}

// Current memory bandwidth is an activity percent times the maximum VRAM bandwidth, divided by
// 100. Example: 40 percent of 1,600,000 gives 640,000. The percent is average_umc_activity, unless
// derive_mem_activity_percent replaces it using the stored and current accumulator samples.
void KivMetricFetcherImpl::fetch_memory_cur_bandwidth(uint32_t gpu_index,
                                                      jovsmi_processor_handle handle,
                                                      kiv_field_value* value) {
  jovsmi_gpu_metrics_t metrics;
  std::memset(&metrics, 0, sizeof(metrics));
  jovsmi_vram_info_t vram;
  std::memset(&vram, 0, sizeof(vram));

  const jovsmi_status_t m = jovsmi_get_gpu_metrics_info(handle, &metrics);
  // average_umc_activity is a 16-bit member; 0xFFFF means the firmware did not report it.
  const bool reported_usable = metrics.average_umc_activity != kU16NotSupported;
  double percent =
      (m == JOVSMI_STATUS_SUCCESS && reported_usable) ? metrics.average_umc_activity : 0.0;

  bool usable;
  // The accumulator path needs a successful read, a firmware timestamp that is neither 0 nor all
  // ones, and an accumulator that is not all ones. Otherwise only the reported percent counts.
  if (m == JOVSMI_STATUS_SUCCESS && metrics.firmware_timestamp != 0 &&
      metrics.firmware_timestamp != kU64NotSupported &&
      metrics.mem_activity_acc != kU64NotSupported) {
    bool have_rate = false;
    {
      // mem_activity_mutex_ guards the per-GPU sample cache on its own, apart from task_mutex_.
      std::lock_guard<std::mutex> lock(mem_activity_mutex_);
      auto it = mem_activity_cache_.find(gpu_index);
      const bool have_prev = it != mem_activity_cache_.end();
      const MemActivitySample prev = have_prev ? it->second : MemActivitySample{0, 0};
      percent = derive_mem_activity_percent(percent, have_prev, prev.mem_activity_acc,
                                            prev.firmware_timestamp, metrics.mem_activity_acc,
                                            metrics.firmware_timestamp, &have_rate);
      // A time stamp below the stored one means the firmware was reset: the stored sample can
      // never be compared with again, so the new one replaces it. An unchanged time stamp keeps
      // the stored sample for the next reading.
      if (!have_prev || metrics.firmware_timestamp != prev.firmware_timestamp) {
        mem_activity_cache_[gpu_index] =
            MemActivitySample{metrics.mem_activity_acc, metrics.firmware_timestamp};
      }
    }
    // The figure is usable when a rate was derived or the firmware reported a percent.
    usable = have_rate || reported_usable;
  } else {
    usable = m == JOVSMI_STATUS_SUCCESS && reported_usable;
  }

  const jovsmi_status_t v = jovsmi_get_gpu_vram_info(handle, &vram);
  // A bandwidth of all ones is the library's not-available reading, not a figure to scale.
  if (v == JOVSMI_STATUS_SUCCESS && vram.vram_max_bandwidth == kU64NotSupported) usable = false;
  int64_t bandwidth = 0;
  // The product is computed in double and clamped, so a large maximum bandwidth cannot overflow.
  if (v == JOVSMI_STATUS_SUCCESS && usable) {
    bandwidth = clamp_to_int64(percent * static_cast<double>(vram.vram_max_bandwidth) / 100.0);
  }
  // l_int is always written; it is 0 whenever the figure is not usable.
  value->type = INTEGER;
  value->value.l_int = bandwidth;

  // Status order: a metrics failure first, then a VRAM info failure, then NOT_SUPPORTED when no
  // usable percent was found.
  if (m != JOVSMI_STATUS_SUCCESS) {
    value->status = as_status(m);
  } else if (v != JOVSMI_STATUS_SUCCESS) {
    value->status = as_status(v);
  } else {
    value->status = usable ? JOVSMI_STATUS_SUCCESS : JOVSMI_STATUS_NOT_SUPPORTED;
  }
}

// ---- error counts and error records --------------------------------------------------------

namespace {

// The error readers look the GPU up again themselves: the table may have been re-listed since the
// single fetch's own lookup. A failed lookup is the reading's status.
bool lookup_for_reader(uint32_t gpu_index, kiv_field_value* value,
                       jovsmi_processor_handle* handle) {
  // On failure the lookup status is stored unmapped, and the reader returns at once.
  const jovsmi_status_t lookup = get_processor_handle_from_id(gpu_index, handle);
  if (lookup == JOVSMI_STATUS_SUCCESS) return true;
  value->status = as_status(lookup);
  return false;
}

// Sums one count over every library block, the first to the last, whose state and count queries
// both succeed; a count of all ones (the library cannot give it) would wrap the sum and is left
// out. The total is not available when no block was counted.
template <typename Pick>
void store_ecc_sum(jovsmi_processor_handle handle, bool log_state_failures, Pick pick,
                   kiv_field_value* value) {
  // Blocks are single bits, walked by doubling from JOVSMI_GPU_BLOCK_FIRST up to
  // JOVSMI_GPU_BLOCK_LAST. A block whose state or count query fails adds nothing to the total.
  uint64_t total = 0;
  bool counted = false;
  for (jovsmi_gpu_block_t block = JOVSMI_GPU_BLOCK_FIRST; block <= JOVSMI_GPU_BLOCK_LAST;
       block <<= 1) {
    jovsmi_ras_err_state_t state = JOVSMI_RAS_ERR_STATE_INVALID;
    const jovsmi_status_t s = jovsmi_get_gpu_ecc_status(handle, block, &state);
    if (s != JOVSMI_STATUS_SUCCESS) {
      // Only the correctable and uncorrectable totals log state failures; the deferred total
      // passes false.
      if (log_state_failures) KIV_LOG(1, "Get the ecc Status error " << block << ":" << s);
      continue;
    }
    jovsmi_error_count_t ec;
    std::memset(&ec, 0, sizeof(ec));
    if (jovsmi_get_gpu_ecc_count(handle, block, &ec) != JOVSMI_STATUS_SUCCESS) continue;
    const uint64_t count = pick(ec);
    if (count == kU64NotSupported) continue;
    total = saturating_add(total, count);
    counted = true;
  }
  value->type = INTEGER;
  if (counted) {
    set_integer(value, static_cast<int64_t>(total));
  } else {
    set_not_available(value);
  }
}

}  // namespace

void KivMetricFetcherImpl::get_ecc(uint32_t gpu_index, kiv_field_t field_id,
                                   kiv_field_value* value) {
  jovsmi_processor_handle handle = nullptr;
  if (!lookup_for_reader(gpu_index, value, &handle)) return;
  // Two fields per block: offset / 2 picks the block, and the parity picks the count. Example:
  // offset 5 is kEccBlocks[2], MMHUB, uncorrectable.
  const uint32_t offset = field_id - KIV_FI_ECC_FIRST;
  const jovsmi_gpu_block_t block = kEccBlocks[offset / 2];

  jovsmi_ras_err_state_t state = JOVSMI_RAS_ERR_STATE_INVALID;
  const jovsmi_status_t s = jovsmi_get_gpu_ecc_status(handle, block, &state);
  if (s != JOVSMI_STATUS_SUCCESS) {
    // A failed state query ends the reading with its own status; the count is not queried.
    KIV_LOG(1, "Error in ecc status [" << block << "]:" << s);
    value->status = as_status(s);
    return;
  }
  jovsmi_error_count_t ec;
  std::memset(&ec, 0, sizeof(ec));
  const jovsmi_status_t c = jovsmi_get_gpu_ecc_count(handle, block, &ec);
  if (c != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(0, "Error in ecc count [" << block << "]:" << c);
    value->status = as_status(c);
    return;
  }
  // c is success here, so store_raw only checks for an all-ones count.
  store_raw(value, c, offset % 2 == 0 ? ec.correctable_count : ec.uncorrectable_count);
}

void KivMetricFetcherImpl::get_ecc_total(uint32_t gpu_index, kiv_field_t field_id,
                                         kiv_field_value* value) {
  jovsmi_processor_handle handle = nullptr;
  if (!lookup_for_reader(gpu_index, value, &handle)) return;
  const bool correctable = field_id == KIV_FI_ECC_CORRECT_TOTAL;
  store_ecc_sum(handle, true, [correctable](const jovsmi_error_count_t& ec) {
    return correctable ? ec.correctable_count : ec.uncorrectable_count;
  }, value);
}

void KivMetricFetcherImpl::get_ecc_deferred(uint32_t gpu_index, kiv_field_t field_id,
                                            kiv_field_value* value) {
  jovsmi_processor_handle handle = nullptr;
  if (!lookup_for_reader(gpu_index, value, &handle)) return;
  // One deferred field per block, indexed directly. Example: the field after KIV_FI_ECC_SDMA_DE
  // reads GFX.
  const jovsmi_gpu_block_t block = kEccBlocks[field_id - KIV_FI_ECC_SDMA_DE];
  jovsmi_ras_err_state_t state = JOVSMI_RAS_ERR_STATE_INVALID;
  const jovsmi_status_t s = jovsmi_get_gpu_ecc_status(handle, block, &state);
  if (s != JOVSMI_STATUS_SUCCESS) {
    value->status = as_status(s);
    return;
  }
  jovsmi_error_count_t ec;
  std::memset(&ec, 0, sizeof(ec));
  const jovsmi_status_t c = jovsmi_get_gpu_ecc_count(handle, block, &ec);
  // Unlike get_ecc, a failed count query is stored here through store_raw, with the library's
  // status.
  store_raw(value, c, ec.deferred_count);
}

void KivMetricFetcherImpl::get_ecc_deferred_total(uint32_t gpu_index, kiv_field_value* value) {
  jovsmi_processor_handle handle = nullptr;
  if (!lookup_for_reader(gpu_index, value, &handle)) return;
  store_ecc_sum(handle, false, [](const jovsmi_error_count_t& ec) { return ec.deferred_count; },
                value);
}

void KivMetricFetcherImpl::get_qfid(uint32_t gpu_index, kiv_field_value* value) {
  // Set before the lookup, so even a failed lookup reports a string type.
  value->type = STRING;
  jovsmi_processor_handle handle = nullptr;
  if (!lookup_for_reader(gpu_index, value, &handle)) return;

  std::vector<char> buffer(kCperBufferSize, 0);
  std::vector<jovsmi_cper_hdr_t*> headers(kCperMaxEntries, nullptr);
  // buf_size and entry_count pass the capacities and come back as what was filled. A cursor of 0
  // starts at the first entry.
  uint64_t buf_size = kCperBufferSize;
  uint64_t entry_count = kCperMaxEntries;
  uint64_t cursor = 0;
  const jovsmi_status_t r =
      jovsmi_get_gpu_cper_entries(handle, kCperAllSeverities, buffer.data(), &buf_size,
                                  headers.data(), &entry_count, &cursor);
  // MORE_DATA is accepted: only this first batch is read, and later entries are not fetched.
  if (r != JOVSMI_STATUS_SUCCESS && r != JOVSMI_STATUS_MORE_DATA) {
    KIV_LOG(1, "Error getting CPER entries for gpu " << gpu_index << ": " << r);
    value->status = as_status(r);
    return;
  }

  // Both the entry count and the data length are capped to the local buffers, whatever the library
  // reports.
  const uint64_t n = std::min(entry_count, kCperMaxEntries);
  const uintptr_t data_begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t data_end = data_begin + std::min<uint64_t>(buf_size, kCperBufferSize);
  std::string text;
  for (uint64_t i = 0; i < n; ++i) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(headers[i]);
    // A header pointer outside the filled bytes is skipped rather than read.
    if (at < data_begin || at >= data_end) continue;
    // A header cut off by the end of the data cannot be read.
    if (data_end - at < sizeof(jovsmi_cper_hdr_t)) continue;

    uint64_t qfids[kCperMaxQfids] = {};
    uint32_t count = kCperMaxQfids;
    // The library gets the number of bytes from the header to the end of the data as the record's
    // limit.
    if (jovsmi_get_qfids_from_cper(headers[i], data_end - at, qfids, &count) !=
        JOVSMI_STATUS_SUCCESS) {
      continue;
    }
    // Capped in case the library reports more qfids than the array holds.
    count = std::min(count, kCperMaxQfids);
    // Records lie at any offset of the byte buffer: read the severity without assuming alignment.
    uint32_t severity = 0;
    std::memcpy(&severity,
                reinterpret_cast<const char*>(at) + offsetof(jovsmi_cper_hdr_t, error_severity),
                sizeof(severity));
    // Output pairs join as qfid:SEVERITY with commas, for example 17:FATAL,18:CORRECTED. Every
    // qfid of a record carries that record's severity.
    for (uint32_t j = 0; j < count; ++j) {
      if (!text.empty()) text += ",";
      text += std::to_string(qfids[j]);
      text += ":";
      text += cper_severity_name(severity);
    }
  }
  if (text.empty()) text = "N/A";
  // Text longer than KIV_MAX_STR_LENGTH is cut by strncpy_with_null.
  strncpy_with_null(value->value.str, text.c_str(), KIV_MAX_STR_LENGTH);
  // Success even when no record yields a qfid; the value then reads N/A.
  value->status = JOVSMI_STATUS_SUCCESS;
}

// ---- partition instances -------------------------------------------------------------------

kiv_status_t KivMetricFetcherImpl::fetch_gpu_partition_field_(uint32_t gpu_index,
                                                              kiv_field_t field_id,
                                                              kiv_field_value* value) {
  const kiv_entity_info_t info = kiv_get_info_from_entity_index(gpu_index);

  uint16_t num_partitions = 0;
  // A failed partition count returns UNKNOWN_ERROR and does not map the library status.
  if (get_num_partition(gpu_index, &num_partitions) != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(0, "Failed to get partition info for device " << info.device_index);
    return KIV_ST_UNKNOWN_ERROR;
  }

  // Metrics come from the socket's primary instance, instance 0 of the same device. Example:
  // instance 2 of device 1 reads through instance 0 of device 1.
  kiv_entity_info_t primary = info;
  primary.instance_index = 0;
  primary.entity_role = KIV_DEVICE_ROLE_PARTITION_INSTANCE;
  const uint32_t socket_primary_index = kiv_get_entity_index_from_info(primary);
  jovsmi_processor_handle primary_handle = nullptr;
  const jovsmi_status_t lookup = get_processor_handle_from_id(socket_primary_index, &primary_handle);
  if (lookup != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(0, "Cannot get processor handle for device " << info.device_index);
    return Smi2KivError(lookup);
  }

  jovsmi_gpu_metrics_t metrics;
  std::memset(&metrics, 0, sizeof(metrics));
  const jovsmi_status_t m = jovsmi_get_gpu_metrics_info(primary_handle, &metrics);
  if (m != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(0, "Failed to get GPU metrics info for partition " << info.instance_index);
    return Smi2KivError(m);
  }

  const uint32_t instance = info.instance_index;
  switch (field_id) {
    case KIV_FI_GPU_CLOCK: {
      std::vector<uint64_t> clocks;
      // Only clocks that are not 0xFFFF are kept, in array order, so the instance's share indexes
      // this compacted list.
      for (uint16_t clk : metrics.current_gfxclks) {
        if (clk != kU16NotSupported) clocks.push_back(clk);
      }
      const uint32_t v = static_cast<uint32_t>(clocks.size());
      // An instance at or past the partition count, or fewer valid clocks than partitions, yields
      // NO_DATA.
      if (instance >= num_partitions || v < num_partitions) {
        KIV_LOG(0, "No valid clocks for partition " << instance << " of " << num_partitions);
        return KIV_ST_NO_DATA;
      }
      // Example: 8 valid clocks and 4 partitions give share 2. Instance 1 averages clocks[2] and
      // clocks[3]; 1800 and 1700 MHz give 1750 MHz, stored as 1,750,000,000 Hz. With 9 valid
      // clocks the ninth is never used.
      const uint32_t share = v / num_partitions;
      uint64_t sum = 0;
      for (uint32_t i = instance * share; i < (instance + 1) * share; ++i) sum += clocks[i];
      set_integer(value, static_cast<int64_t>(sum / share) * kHzPerMHz);
      return KIV_ST_OK;
    }
    case KIV_FI_GPU_UTIL:
    case KIV_FI_GPU_MM_DEC_UTIL: {
      // Each instance reads its own xcp_stats entry. Instances at or beyond JOVSMI_MAX_NUM_XCP
      // yield NO_DATA.
      if (instance >= JOVSMI_MAX_NUM_XCP) return KIV_ST_NO_DATA;
      const jovsmi_gpu_xcp_metrics_t& xcp = metrics.xcp_stats[instance];
      uint64_t sum = 0;
      uint64_t used = 0;
      if (field_id == KIV_FI_GPU_UTIL) {
        for (uint32_t busy : xcp.gfx_busy_inst) {
          if (busy == kU32NotSupported) continue;
          sum += busy;
          ++used;
        }
      } else {
        for (uint16_t busy : xcp.vcn_busy) {
          if (busy == kU16NotSupported) continue;
          sum += busy;
          ++used;
        }
      }
      // The result is the mean of the available entries. Example: gfx_busy_inst values 50 and 70
      // with all others all ones give 60. The decode field averages vcn_busy the same way.
      if (used == 0) return KIV_ST_NO_DATA;
      set_integer(value, static_cast<int64_t>(sum / used));
      return KIV_ST_OK;
    }
    case KIV_FI_GPU_MEMORY_USAGE:
    case KIV_FI_GPU_MEMORY_TOTAL: {
      jovsmi_processor_handle handle = nullptr;
      // Memory figures use the instance's own handle, not the primary handle used for the metrics.
      const jovsmi_status_t own = get_processor_handle_from_id(gpu_index, &handle);
      if (own != JOVSMI_STATUS_SUCCESS) return Smi2KivError(own);
      uint64_t bytes = 0;
      const jovsmi_status_t r =
          field_id == KIV_FI_GPU_MEMORY_USAGE
              ? jovsmi_get_gpu_memory_usage(handle, JOVSMI_MEM_TYPE_VRAM, &bytes)
              : jovsmi_get_gpu_memory_total(handle, JOVSMI_MEM_TYPE_VRAM, &bytes);
      value->status = as_status(r);
      if (r != JOVSMI_STATUS_SUCCESS) return Smi2KivError(r);
      if (bytes == kU64NotSupported) {
        set_not_available(value);
        return KIV_ST_NO_DATA;
      }
      // Only instance 0's total is divided, when there are two or more partitions. Example: 192
      // GiB over 4 partitions gives 48 GiB. Other instances report the library's figure as it is.
      if (field_id == KIV_FI_GPU_MEMORY_TOTAL && instance == 0 && num_partitions >= 2) {
        bytes /= num_partitions;
      }
      set_integer(value, static_cast<int64_t>(bytes));
      return KIV_ST_OK;
    }
    default:
      return KIV_ST_NOT_SUPPORTED;
  }
}

// ---- PCIe throughput -----------------------------------------------------------------------

namespace {

// Fresh until cache_ttl has passed since the refresh, on the monotonic clock.
bool is_fresh(const MetricValue& entry, uint64_t monotonic_now) {
  // The subtraction is unsigned: a now below last_time wraps to a huge difference and reads as
  // stale, and a cache_ttl of 0 is never fresh.
  return monotonic_now - entry.last_time < entry.cache_ttl;
}

}  // namespace

bool KivMetricFetcherImpl::async_get_pcie_throughput(uint32_t gpu_index, kiv_field_t field_id,
                                                     kiv_field_value* value) {
  if (value == nullptr) return false;
  bool awaits_refresh = false;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    const KivFieldKey key{gpu_index, field_id};
    auto it = async_metrics_.find(key);
    // A fresh hit copies status, type and value but not ts: the value keeps the timestamp
    // fetch_smi_field gave it.
    if (it != async_metrics_.end() && is_fresh(it->second, monotonic_ms())) {
      KIV_LOG(2, "Fetch " << gpu_index << ":" << field_id_string(field_id) << " from cache");
      value->status = it->second.value.status;
      value->type = it->second.value.type;
      std::memcpy(&value->value, &it->second.value.value, sizeof(value->value));
    } else {
      // A stale or missing entry returns true whether or not a refresh was queued.
      awaits_refresh = true;
      // One refresh fills both fields of the GPU. Queuing another while one waits or runs would
      // grow the queue on every pass for as long as the library's query hangs.
      if (pcie_refreshing_.count(gpu_index) == 0) {
        updated_tasks_.push(
            MetricTask{key, [](KivMetricFetcherImpl* fetcher, const KivFieldKey& k) {
                         fetcher->get_pcie_throughput(k);
                       }});
        // Marked after the push: a push that throws leaves no mark without a refresh.
        pcie_refreshing_.insert(gpu_index);
        KIV_LOG(2, "Start async fetch " << gpu_index << ":" << field_id_string(field_id)
                                        << " to cache.");
        queued = true;
      }
    }
  }
  // Notified after task_mutex_ is released, so the worker can take the lock at once.
  if (queued) cv_.notify_all();
  return awaits_refresh;
}

void KivMetricFetcherImpl::get_pcie_throughput(const KivFieldKey& key) {
  // However the refresh ends (fresh already, a reading, a failure status, an exception), the GPU
  // may queue its next one afterwards. Declared first, so a reading is in the cache before the
  // mark goes.
  struct RefreshEnds {
    // RefreshEnds takes task_mutex_ in its destructor. It is declared before the final lock_guard,
    // so it is destroyed after that lock is released; std::mutex is not recursive, so the reverse
    // order would block the worker on itself.
    KivMetricFetcherImpl* fetcher;
    uint32_t gpu_index;
    ~RefreshEnds() {
      std::lock_guard<std::mutex> lock(fetcher->task_mutex_);
      fetcher->pcie_refreshing_.erase(gpu_index);
    }
  } refresh_ends{this, key.gpu_index};

  jovsmi_processor_handle handle = nullptr;
  // Looked up before the freshness check, so even a refresh that ends early has made the lookup.
  const jovsmi_status_t lookup = get_processor_handle_from_id(key.gpu_index, &handle);

  {
    std::lock_guard<std::mutex> lock(task_mutex_);
    auto it = async_metrics_.find(key);
    // Another refresh may have filled the entry since this task was queued; the library is then
    // not called.
    if (it != async_metrics_.end() && is_fresh(it->second, monotonic_ms())) return;
  }

  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t max_pkt_sz = 0;
  // A GPU that cannot be resolved is cached as failed like any refresh; the library never sees a
  // null handle.
  const jovsmi_status_t r =
      lookup != JOVSMI_STATUS_SUCCESS
          ? lookup
          : jovsmi_get_gpu_pci_throughput(handle, &sent, &received, &max_pkt_sz);
  const uint64_t t = now();
  const uint64_t refreshed_at = monotonic_ms();

  std::lock_guard<std::mutex> lock(task_mutex_);
  // Creates a missing cache entry zeroed, with the 30 s TTL and its field id. One library call
  // always fills both the TX and RX entries.
  auto entry = [this, &key](kiv_field_t field) -> MetricValue& {
    const KivFieldKey k{key.gpu_index, field};
    auto it = async_metrics_.find(k);
    if (it == async_metrics_.end()) {
      MetricValue fresh;
      std::memset(&fresh, 0, sizeof(fresh));
      fresh.cache_ttl = kPcieCacheTtlMs;
      fresh.value.field_id = field;
      it = async_metrics_.emplace(k, fresh).first;
    }
    return it->second;
  };
  MetricValue& tx = entry(KIV_FI_PCIE_TX);
  MetricValue& rx = entry(KIV_FI_PCIE_RX);
  // A failed refresh is cached like a good one: readers get its failure status until the entry
  // goes stale. last_time is monotonic and ts is wall-clock.
  for (MetricValue* mv : {&tx, &rx}) {
    mv->last_time = refreshed_at;
    mv->value.status = as_status(r);
    mv->value.ts = t;
  }
  if (r == JOVSMI_STATUS_SUCCESS) {
    // A figure of all ones is one the library could not give; the other stays good.
    for (auto [mv, reading] : {std::pair<MetricValue*, uint64_t>{&tx, sent}, {&rx, received}}) {
      if (reading == kU64NotSupported) {
        mv->value.status = JOVSMI_STATUS_NOT_SUPPORTED;
      } else {
        mv->value.value.l_int = static_cast<int64_t>(reading);
      }
    }
    KIV_LOG(2, "Async updated " << key.gpu_index << ":"
                                << "KIV_FI_PCIE_RX and KIV_FI_PCIE_TX to cache.");
  } else if (r == JOVSMI_STATUS_NOT_SUPPORTED) {
    KIV_LOG(0, "PCIe throughput not supported on GPU " << key.gpu_index);
  }
}

// ---- event counters ------------------------------------------------------------------------

std::shared_ptr<FieldSMIData> KivMetricFetcherImpl::get_smi_data(KivFieldKey key) {
  // Returns an empty pointer when no counter exists for the key.
  auto it = smi_data_.find(key);
  return it == smi_data_.end() ? std::shared_ptr<FieldSMIData>() : it->second;
}

kiv_status_t KivMetricFetcherImpl::acquire_smi_handle(KivFieldKey fk) {
  jovsmi_event_group_t group;
  // Fields outside both event ranges return OK and create nothing.
  if (in_range(fk.field_id, KIV_EVNT_TORV_0_NOP_TX, KIV_EVNT_TORV_1_BEATS_TX)) {
    group = JOVSMI_EVNT_GRP_TORV;
  } else if (in_range(fk.field_id, KIV_EVNT_TORV_0_THRPUT, KIV_EVNT_TORV_5_THRPUT)) {
    group = JOVSMI_EVNT_GRP_TORV_DATA_OUT;
  } else {
    return KIV_ST_OK;
  }

  const kiv_status_t r = create_smi_counter(fk, group);
  // Running out of counters logs the field's description name; other failures log the status code.
  if (r == KIV_ST_INSUFF_RESOURCES) {
    KIV_LOG(0, "No event counters are available for " << field_description_name(fk.field_id)
                                                      << " event.");
  } else if (r != KIV_ST_OK) {
    KIV_LOG(0, "Error in getting event counter handle: " << static_cast<uint32_t>(r));
  }
  return r;
}

kiv_status_t KivMetricFetcherImpl::create_smi_counter(KivFieldKey fk, jovsmi_event_group_t group) {
  // Each key holds at most one counter; a second acquire returns ALREADY_EXIST and creates
  // nothing.
  if (smi_data_.count(fk) != 0) return KIV_ST_ALREADY_EXIST;

  kiv_status_t r = KIV_ST_OK;
  jovsmi_event_handle_t evt = 0;
  jovsmi_processor_handle handle = nullptr;
  const jovsmi_status_t lookup = get_processor_handle_from_id(fk.gpu_index, &handle);
  if (lookup != JOVSMI_STATUS_SUCCESS) {
    r = Smi2KivError(lookup);
  } else {
    // The available count is queried only if the group is supported. A count of 0 gives
    // INSUFF_RESOURCES, so the library is never asked to create a counter when none is free.
    jovsmi_status_t s = jovsmi_gpu_counter_group_supported(handle, group);
    uint32_t available = 0;
    if (s == JOVSMI_STATUS_SUCCESS) s = jovsmi_get_gpu_available_counters(handle, group, &available);
    if (s != JOVSMI_STATUS_SUCCESS) {
      r = Smi2KivError(s);
    } else if (available == 0) {
      r = KIV_ST_INSUFF_RESOURCES;
    }
  }

  if (r == KIV_ST_OK) {
    const jovsmi_event_type_t type = kiv_evnt_2_smi_field.at(fk.field_id);
    // The capability is held only while the counter is created and started.
    ScopedCapability capability(kCounterCapability, CAP_EFFECTIVE);
    if (capability.error() != 0) {
      KIV_LOG(0, "Failed to acquire required capabilities. Errno " << capability.error());
      r = KIV_ST_PERM_ERROR;
    } else {
      const jovsmi_status_t created = jovsmi_gpu_create_counter(handle, type, &evt);
      if (created != JOVSMI_STATUS_SUCCESS) {
        r = Smi2KivError(created);
      } else {
        const jovsmi_status_t started = jovsmi_gpu_control_counter(evt, JOVSMI_CNTR_CMD_START, nullptr);
        // A failure to relinquish turns an otherwise good start into PERM_ERROR, and the counter
        // is then torn down below.
        capability.Relinquish();
        if (capability.error() != 0) {
          KIV_LOG(0, "Failed to relinquish capabilities. Errno " << capability.error());
          r = KIV_ST_PERM_ERROR;
        } else {
          r = Smi2KivError(started);
        }
        // A counter that is not kept would stay open in the library for good.
        if (r != KIV_ST_OK) {
          // Only a counter that started is stopped before it is destroyed.
          if (started == JOVSMI_STATUS_SUCCESS) {
            jovsmi_gpu_control_counter(evt, JOVSMI_CNTR_CMD_STOP, nullptr);
          }
          jovsmi_gpu_destroy_counter(evt);
        }
      }
    }
  }

  // The counter is stored with counter_val zeroed; read_smi_counter overwrites it on each
  // successful read.
  if (r == KIV_ST_OK) {
    auto data = std::make_shared<FieldSMIData>();
    data->evt_handle = evt;
    std::memset(&data->counter_val, 0, sizeof(data->counter_val));
    smi_data_[fk] = data;
  } else {
    KIV_LOG(0, "Failed to init SMI counter. Return:" << static_cast<uint32_t>(r));
  }
  return r;
}

kiv_status_t KivMetricFetcherImpl::delete_smi_handle(KivFieldKey fk) {
  // Non-event fields and keys with no counter both return NOT_SUPPORTED.
  if (!is_event_counter_field(fk.field_id)) return KIV_ST_NOT_SUPPORTED;
  auto it = smi_data_.find(fk);
  if (it == smi_data_.end()) return KIV_ST_NOT_SUPPORTED;

  const jovsmi_event_handle_t evt = it->second->evt_handle;
  // Erased before the library calls, so a failed stop or destroy still leaves no entry for the
  // key.
  smi_data_.erase(it);
  const jovsmi_status_t stopped = jovsmi_gpu_control_counter(evt, JOVSMI_CNTR_CMD_STOP, nullptr);
  if (stopped != JOVSMI_STATUS_SUCCESS) {
    const kiv_status_t mapped = Smi2KivError(stopped);
    KIV_LOG(0, "Error in stopping event counter: " << static_cast<uint32_t>(mapped));
    // The entry is gone, so nothing else would ever release the library counter.
    jovsmi_gpu_destroy_counter(evt);
    return mapped;
  }
  // The result is the mapped status of destroying the counter.
  return Smi2KivError(jovsmi_gpu_destroy_counter(evt));
}

void KivMetricFetcherImpl::read_smi_counter(uint32_t gpu_index, kiv_field_t field_id,
                                            kiv_field_value* value) {
  // A field whose counter was never acquired, or whose acquire failed, reads as not available.
  std::shared_ptr<FieldSMIData> data = get_smi_data(KivFieldKey{gpu_index, field_id});
  if (!data) {
    set_not_available(value);
    return;
  }
  jovsmi_counter_value_t reading;
  std::memset(&reading, 0, sizeof(reading));
  const jovsmi_status_t r = jovsmi_gpu_read_counter(data->evt_handle, &reading);
  value->status = as_status(r);
  value->type = INTEGER;
  if (r != JOVSMI_STATUS_SUCCESS) return;
  // counter_val keeps the last successful reading, even one of all ones.
  data->counter_val = reading;
  if (reading.value == kU64NotSupported) {
    set_not_available(value);
    return;
  }

  // TORV event fields report the raw event count.
  if (in_range(field_id, KIV_EVNT_TORV_0_NOP_TX, KIV_EVNT_TORV_1_BEATS_TX)) {
    value->value.l_int = static_cast<int64_t>(reading.value);
    return;
  }
  // Each beat carries 32 bytes; time_running is in nanoseconds.
  if (reading.time_running == 0) {
    value->value.l_int = 0;
    return;
  }
  // Example: 1,000,000 beats over a time_running of 2,000,000,000 give 32,000,000 bytes over 2 s,
  // so 16,000,000 bytes per second.
  const double seconds = static_cast<double>(reading.time_running) / 1000000000.0;
  value->value.l_int = clamp_to_int64(static_cast<double>(reading.value) * 32.0 / seconds);
}

// ---- bulk fetch ----------------------------------------------------------------------------

kiv_status_t KivMetricFetcherImpl::bulk_fetch_smi_fields(
    kiv_gpu_field_t* fields, uint32_t fields_count, std::vector<kiv_gpu_field_value_t>& results) {
  // Status of the first failed metrics call of any bulk fetch in the process; once set, the bulk
  // path stays off. Only failures are stored, so concurrent callers cannot clear it.
  static std::atomic<int32_t> rs(0);
  // Once any bulk read has failed, every later call returns NOT_SUPPORTED at once and leaves
  // results untouched.
  if (rs.load() != 0) return KIV_ST_NOT_SUPPORTED;

  // Fields are grouped by GPU in ascending index, so each GPU's metrics are read once. A field
  // requested twice for one GPU is appended twice.
  std::map<uint32_t, std::vector<kiv_field_t>> bulk_fields;
  for (uint32_t i = 0; fields != nullptr && i < fields_count; ++i) {
    if (kiv_bulk_fields.count(fields[i].field_id) != 0) {
      bulk_fields[fields[i].gpu_index].push_back(fields[i].field_id);
    }
  }

  const uint64_t ts = now();
  // Entries the caller already had stay; only this call's results are taken back on failure.
  const size_t kept = results.size();

  for (const auto& gpu : bulk_fields) {
    const uint32_t gpu_index = gpu.first;
    jovsmi_gpu_metrics_t metrics;
    std::memset(&metrics, 0, sizeof(metrics));
    jovsmi_processor_handle handle = nullptr;
    // A GPU that cannot be resolved is skipped without a status, and its fields are missing from
    // results.
    if (get_processor_handle_from_id(gpu_index, &handle) != JOVSMI_STATUS_SUCCESS) continue;

    const jovsmi_status_t r = jovsmi_get_gpu_metrics_info(handle, &metrics);
    if (r != JOVSMI_STATUS_SUCCESS) {
      rs.store(as_status(r));
      // Removes this call's appended results, including those of GPUs already handled, so the
      // caller can fetch every field the regular way.
      results.erase(results.begin() + static_cast<std::ptrdiff_t>(kept), results.end());
      return KIV_ST_NOT_SUPPORTED;
    }

    for (kiv_field_t field_id : gpu.second) {
      int64_t reading = 0;
      bool available = false;
      switch (field_id) {
        case KIV_FI_GPU_CLOCK:
          // Units match the single fetch: MHz to Hz and degrees to thousandths.
          available = metrics.current_gfxclk != kU16NotSupported;
          reading = static_cast<int64_t>(metrics.current_gfxclk) * kHzPerMHz;
          break;
        case KIV_FI_MEMORY_TEMP:
          available = metrics.temperature_mem != kU16NotSupported;
          reading = static_cast<int64_t>(metrics.temperature_mem) * kMilliPerUnit;
          break;
        case KIV_FI_GPU_TEMP:
          available = metrics.temperature_edge != kU16NotSupported;
          reading = static_cast<int64_t>(metrics.temperature_edge) * kMilliPerUnit;
          break;
        case KIV_FI_POWER_USAGE: {
          uint16_t watts = metrics.average_socket_power;
          if (watts == kU16NotSupported) {
            KIV_LOG(2, "Bulk fetch " << gpu_index << ":"
                                     << "KIV_FI_POWER_USAGE fallback to current_socket_power.");
            watts = metrics.current_socket_power;
          }
          // Unlike the single fetch, 0 W also counts as not available here.
          available = watts != 0 && watts != kU16NotSupported;
          if (!available) {
            KIV_LOG(2, "Bulk fetch " << gpu_index << ":"
                                     << "KIV_FI_POWER_USAGE fallback to regular way.");
          }
          reading = static_cast<int64_t>(watts) * kMicroPerUnit;
          break;
        }
        case KIV_FI_GPU_UTIL:
          available = metrics.average_gfx_activity != kU16NotSupported;
          reading = metrics.average_gfx_activity;
          break;
        default:
          break;
      }
      // An unavailable field is left out of results rather than stored with a failure status; the
      // caller can fetch it the regular way.
      if (!available) continue;
      kiv_gpu_field_value_t result;
      std::memset(&result, 0, sizeof(result));
      result.gpu_index = gpu_index;
      result.field_value.field_id = field_id;
      result.field_value.status = JOVSMI_STATUS_SUCCESS;
      result.field_value.ts = ts;
      result.field_value.type = INTEGER;
      result.field_value.value.l_int = reading;
      results.push_back(result);
    }
  }
  // OK even when fields were left out or GPUs skipped; the caller must look for missing entries in
  // results.
  return KIV_ST_OK;
}

}  // namespace kiv
}  // namespace jov
