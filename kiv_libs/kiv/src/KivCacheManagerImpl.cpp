/*
 * Keeps three caches behind one mutex, cache_mutex_: a sample history per GPU and field,
 * statistics per job, and health samples per group, GPU and field. Values come in through
 * kiv_update_cache, kiv_update_job_stats and the health setters; the read calls answer from those
 * histories, and evict_cache and evict_jobs keep them bounded. A job must be registered by
 * kiv_job_start_stats before its values count. kiv_job_start_stats records counter baselines and
 * an empty summary per field, each update folds one value into those summaries, kiv_job_stop_stats
 * turns the baselines into changes, and kiv_job_get_stats builds the report. Every wall-clock read
 * goes through the clock handed to the constructor.
 */
#include "kiv_lib/impl/KivCacheManagerImpl.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <tuple>
#include <utility>

#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

// The minimum reported for a field with no samples. Because it is the largest value, the first
// real minimum folded in with std::min replaces it.
constexpr uint64_t kNoMinimum = std::numeric_limits<uint64_t>::max();
// Splits nanojoule sums into whole joules plus a remainder.
constexpr uint64_t kNanojoulesPerJoule = 1000000000ULL;

// Wall-clock milliseconds from gettimeofday: for example, 2 s and 345678 us gives 2000 + 345 =
// 2345.
uint64_t system_clock_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// Appends time, type and value at the back of the queue in call order; samples are not sorted by
// time.
void append(const kiv_field_value& value, KivCacheSampleQueue* samples) {
  samples->push_back(value.ts, value.type, value.value);
}

// The forward and health reads hand out a string terminated within the record, and of any other
// type only the 64-bit word.
void write_sample(const KivCacheSampleQueue& samples, size_t i, kiv_field_t field,
                  kiv_field_value* out) {
  out->field_id = field;
  out->ts = samples.time_at(i);
  out->type = samples.type_at(i);
  if (out->type == STRING) {
    kiv_field_value_data text;
    samples.copy_value(i, &text);
    strncpy_with_null(out->value.str, text.str, KIV_MAX_STR_LENGTH);
  } else {
    out->value.l_int = samples.word_at(i);
  }
}

// Null when the caller sent no reading for this GPU and field. Callers treat null as "unknown",
// never as a reading of 0.
const uint64_t* find_gauge(const kiv_gpu_gauges_t& gauges, uint32_t gpu, kiv_field_t field) {
  auto it = gauges.find(KivFieldKey{gpu, field});
  return it == gauges.end() ? nullptr : &it->second;
}

// Turns a counter's start reading into its change over the job. A counter that could not be read
// at the stop has no known change: it reports 0, as it does for a running job, rather than its
// start reading passed off as a count.
template <typename Counter>
void take_delta(const uint64_t* gauge, Counter* counter) {
  *counter = gauge != nullptr ? static_cast<Counter>(static_cast<Counter>(*gauge) - *counter) : 0;
}

// Sets every summarised statistic to the record set_summary writes for a field without samples.
// The summary's max and min folds also start from this record.
void mark_unsampled(kiv_gpu_usage_info_t* info) {
  const kiv_stats_summary_t no_samples = {0, kNoMinimum, 0, 0.0};
  info->pcie_tx = no_samples;
  info->pcie_rx = no_samples;
  info->pcie_total = no_samples;
  info->power_usage = no_samples;
  info->gpu_clock = no_samples;
  info->memory_clock = no_samples;
  info->gpu_utilization = no_samples;
  info->gpu_temperature = no_samples;
  info->memory_utilization = no_samples;
}

// The summarised fields of a job report, with the divisor that turns a reading into the
// report's unit. Memory usage has no fixed divisor: it depends on the GPU's memory total.
struct SummaryField {
  kiv_field_t field;
  // The kiv_gpu_usage_info_t member the field's summary is written to, in both the per-GPU record
  // and the job summary.
  kiv_stats_summary_t kiv_gpu_usage_info_t::*member;
  // Each statistic is divided by this. For example, a reading of 2500000 with a divisor of 1000000
  // reports 2.
  int64_t adjuster;
};

// A field that is registered for a job but is neither in this table nor memory usage is summarised
// during the job and never reported.
constexpr SummaryField kSummaryFields[] = {
    {KIV_FI_GPU_CLOCK, &kiv_gpu_usage_info_t::gpu_clock, 1000000},
    {KIV_FI_MEM_CLOCK, &kiv_gpu_usage_info_t::memory_clock, 1000000},
    {KIV_FI_GPU_TEMP, &kiv_gpu_usage_info_t::gpu_temperature, 1000},
    {KIV_FI_POWER_USAGE, &kiv_gpu_usage_info_t::power_usage, 1000000},
    {KIV_FI_PCIE_TX, &kiv_gpu_usage_info_t::pcie_tx, 1048576},
    {KIV_FI_PCIE_RX, &kiv_gpu_usage_info_t::pcie_rx, 1048576},
    {KIV_FI_PCIE_BANDWIDTH, &kiv_gpu_usage_info_t::pcie_total, 1},
    {KIV_FI_GPU_UTIL, &kiv_gpu_usage_info_t::gpu_utilization, 1},
};

// Linear search over a short table; null for a field that is not listed.
const SummaryField* find_summary_field(kiv_field_t field) {
  for (const SummaryField& f : kSummaryFields) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// Order in which the job summary's averages are taken over the GPUs that had values.
constexpr std::pair<kiv_field_t, kiv_stats_summary_t kiv_gpu_usage_info_t::*> kAverageOrder[] = {
    {KIV_FI_POWER_USAGE, &kiv_gpu_usage_info_t::power_usage},
    {KIV_FI_GPU_CLOCK, &kiv_gpu_usage_info_t::gpu_clock},
    {KIV_FI_GPU_UTIL, &kiv_gpu_usage_info_t::gpu_utilization},
    {KIV_FI_GPU_MEMORY_USAGE, &kiv_gpu_usage_info_t::memory_utilization},
    {KIV_FI_PCIE_TX, &kiv_gpu_usage_info_t::pcie_tx},
    {KIV_FI_PCIE_RX, &kiv_gpu_usage_info_t::pcie_rx},
    {KIV_FI_PCIE_BANDWIDTH, &kiv_gpu_usage_info_t::pcie_total},
    {KIV_FI_GPU_TEMP, &kiv_gpu_usage_info_t::gpu_temperature},
    {KIV_FI_MEM_CLOCK, &kiv_gpu_usage_info_t::memory_clock},
};

}  // namespace

// Reads the wall clock when no clock is given.
KivCacheManagerImpl::KivCacheManagerImpl() : clock_(system_clock_ms) {}

// A null clock falls back to the wall clock, so clock_ can always be called.
KivCacheManagerImpl::KivCacheManagerImpl(WallClock clock)
    : clock_(clock ? std::move(clock) : WallClock(system_clock_ms)) {}

KivCacheManagerImpl::~KivCacheManagerImpl() {}

uint64_t KivCacheManagerImpl::now_ms() const { return clock_(); }

// ---------------------------------------------------------------------------------------------
// Sample cache

kiv_status_t KivCacheManagerImpl::kiv_update_cache(uint32_t gpu_index,
                                                   const kiv_field_value& value) {
  // The same lock guards the sample, job and health maps, so the calls of this class never
  // interleave.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // The key's queue is created on its first value.
  append(value, &find_samples(KivFieldKey{gpu_index, value.field_id}, true)->second);
  return KIV_ST_OK;
}

// Looks up the queue for key, trying first the last key used and then the key after it. A caller
// that walks keys in order therefore skips the tree search. On a miss it creates the queue at the
// lower_bound position when create is set, or returns end() without moving the cached iterator.
KivCacheSamples::iterator KivCacheManagerImpl::find_samples(const KivFieldKey& key, bool create) {
  // The cached iterator is skipped while it points at end().
  if (last_samples_ != cache_samples_.end()) {
    if (last_samples_->first == key) return last_samples_;
    auto next = std::next(last_samples_);
    if (next != cache_samples_.end() && next->first == key) return last_samples_ = next;
  }
  auto found = cache_samples_.lower_bound(key);
  if (found == cache_samples_.end() || key < found->first) {
    if (!create) return cache_samples_.end();
    // Each new queue draws from the one shared sample_slab_.
    found = cache_samples_.emplace_hint(found, std::piecewise_construct, std::forward_as_tuple(key),
                                        std::forward_as_tuple(&sample_slab_));
  }
  return last_samples_ = found;
}

kiv_status_t KivCacheManagerImpl::kiv_field_get_latest_value(uint32_t gpu_index,
                                                             kiv_field_t field,
                                                             kiv_field_value* value) {
  if (value == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto it = cache_samples_.find(KivFieldKey{gpu_index, field});
  // A key whose samples were all evicted answers like a key that was never seen.
  if (it == cache_samples_.end() || it->second.empty()) return KIV_ST_NOT_FOUND;
  const KivCacheSampleQueue& samples = it->second;
  // The newest sample is the last one appended.
  const size_t newest = samples.size() - 1;
  value->field_id = field;
  value->ts = samples.time_at(newest);
  value->type = samples.type_at(newest);
  samples.copy_value(newest, &value->value);
  // A string may have been stored filling all of its bytes; the caller gets it terminated.
  if (value->type == STRING) value->value.str[KIV_MAX_STR_LENGTH - 1] = '\0';
  return KIV_ST_OK;
}

// Returns the first sample whose time stamp is at or after since_time_stamp, and the cursor for
// the next call. For example, with times 10, 20, 30 and since 15, it returns the sample at 20 and
// sets the cursor to 30.
kiv_status_t KivCacheManagerImpl::kiv_field_get_value_since(uint32_t gpu_index,
                                                            kiv_field_t field,
                                                            uint64_t since_time_stamp,
                                                            uint64_t* next_since_time_stamp,
                                                            kiv_field_value* value) {
  // Both outputs are required; the null check comes before the lock.
  if (next_since_time_stamp == nullptr || value == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto key = cache_samples_.find(KivFieldKey{gpu_index, field});
  if (key == cache_samples_.end() || key->second.empty()) return KIV_ST_NOT_FOUND;
  const KivCacheSampleQueue& samples = key->second;
  size_t found = 0;
  while (found < samples.size() && samples.time_at(found) < since_time_stamp) ++found;
  if (found == samples.size()) {
    *next_since_time_stamp = since_time_stamp;
    return KIV_ST_NOT_FOUND;
  }
  // The cursor must move past the time stamp handed out, or a caller walking the history would
  // be given the same sample forever when the next one repeats (or precedes) its time stamp.
  const uint64_t found_time = samples.time_at(found);
  if (found + 1 < samples.size() && samples.time_at(found + 1) > found_time) {
    *next_since_time_stamp = samples.time_at(found + 1);
  } else {
    *next_since_time_stamp = found_time + 1;
  }
  write_sample(samples, found, field, value);
  return KIV_ST_OK;
}

// Bounds one key's history, first by count and then by age (max_keep_age is in seconds). For
// example, 5 samples with max_keep_samples 3 drops the oldest 2. A sample at 1000 ms with an age
// limit of 2.0 s is dropped at now 3500 ms, because 1000 + 2000 < 3500.
kiv_status_t KivCacheManagerImpl::evict_cache(uint32_t gpu_index, kiv_field_t field_id,
                                              uint64_t max_keep_samples, double max_keep_age) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Does not create the key: evicting an unknown key returns KIV_ST_NOT_FOUND.
  auto key = find_samples(KivFieldKey{gpu_index, field_id}, false);
  if (key == cache_samples_.end()) return KIV_ST_NOT_FOUND;
  KivCacheSampleQueue& samples = key->second;
  if (samples.empty()) {
    // No samples to bound, but the room an earlier round needed may be needed no more.
    samples.trim();
    return KIV_ST_NOT_FOUND;
  }

  // size_t and the limit are both 64 bits wide: no limit is narrowed before the comparison.
  static_assert(sizeof(size_t) == sizeof(uint64_t), "sample counts are 64-bit");
  if (samples.size() > max_keep_samples) samples.pop_front(samples.size() - max_keep_samples);

  // A key the count limit emptied has no age to judge: the clock is read only for samples left.
  if (!samples.empty()) {
    const double now = static_cast<double>(now_ms());
    const double max_age_ms = max_keep_age * 1000.0;
    size_t too_old = 0;
    // Only leading samples are dropped: the scan stops at the first sample that is young enough.
    while (too_old < samples.size() &&
           static_cast<double>(samples.time_at(too_old)) + max_age_ms < now) {
      ++too_old;
    }
    samples.pop_front(too_old);
  }
  samples.trim();
  return KIV_ST_OK;
}

// For example "Cache samples:<0,150:12> ...  Job caches:<job1:2> ", giving each key's sample count
// and each job's GPU count.
std::string KivCacheManagerImpl::get_cache_stats() {
  std::ostringstream text;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  text << "Cache samples:";
  for (const auto& key : cache_samples_) {
    text << "<" << key.first.gpu_index << "," << static_cast<uint32_t>(key.first.field_id) << ":"
         << key.second.size() << "> ";
  }
  text << " Job caches:";
  for (const auto& job : cache_jobs_) {
    text << "<" << job.first << ":" << job.second.gpu_stats.size() << "> ";
  }
  return text.str();
}

// ---------------------------------------------------------------------------------------------
// Job statistics

kiv_status_t KivCacheManagerImpl::kiv_job_start_stats(const char* job_id,
                                                      const kiv_group_info_t& ginfo,
                                                      const kiv_field_group_info_t& finfo,
                                                      const kiv_gpu_gauges_t& gpu_gauges) {
  // Registers job_id with the GPUs of ginfo and the fields of finfo, and takes the starting
  // reading of each counter from gpu_gauges.
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;

  // The entry is built without the lock; only the map update below holds it.
  KivJobStatsCacheEntry entry;
  entry.start_time = now_seconds();
  // The counts come from the caller; the arrays behind them are fixed.
  const uint32_t num_entities = std::min<uint32_t>(ginfo.count, KIV_GROUP_MAX_ENTITIES);
  const uint32_t num_fields = std::min<uint32_t>(finfo.count, KIV_MAX_NUM_FIELDS_PER_FIELD_GROUP);
  // A GPU listed twice keeps its first entry; later duplicates are skipped.
  for (uint32_t i = 0; i < num_entities; ++i) {
    const uint32_t entity = ginfo.entity_ids[i];
    auto inserted = entry.gpu_stats.emplace(entity, GpuSummaryStats());
    if (!inserted.second) continue;
    GpuSummaryStats& gpu = inserted.first->second;
    for (uint32_t f = 0; f < num_fields; ++f) {
      // A field listed twice is summarised once.
      gpu.field_summaries.emplace(finfo.field_ids[f], FieldSummaryStats());
    }
    // A counter with no reading at start keeps its default baseline.
    if (const uint64_t* g = find_gauge(gpu_gauges, entity, KIV_FI_ECC_CORRECT_TOTAL)) {
      gpu.ecc_correct_init = *g;
    }
    if (const uint64_t* g = find_gauge(gpu_gauges, entity, KIV_FI_ECC_UNCORRECT_TOTAL)) {
      gpu.ecc_uncorrect_init = *g;
    }
    if (const uint64_t* g = find_gauge(gpu_gauges, entity, KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY)) {
      // The PCIe counters are kept and differenced in 32 bits, so their changes wrap modulo 2^32.
      gpu.pcie_lc_perf_other_end_recovery_count_init = static_cast<uint32_t>(*g);
    }
    if (const uint64_t* g = find_gauge(gpu_gauges, entity, KIV_FI_PCIE_NAK_SENT_COUNT_ACC)) {
      gpu.pcie_nak_sent_count_acc_init = static_cast<uint32_t>(*g);
    }
    if (const uint64_t* g = find_gauge(gpu_gauges, entity, KIV_FI_PCIE_NAK_RCVD_COUNT_ACC)) {
      gpu.pcie_nak_rcvd_count_acc_init = static_cast<uint32_t>(*g);
    }
  }

  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Restarting a known job replaces its statistics and does not count against the job limit.
  auto existing = cache_jobs_.find(job_id);
  if (existing != cache_jobs_.end()) {
    cache_jobs_.erase(existing);
  } else if (cache_jobs_.size() >= kMaxJobs && oldest_stopped_job() == cache_jobs_.end()) {
    return KIV_ST_MAX_LIMIT;
  }
  // Increases by one with each start. It breaks ties between jobs that stopped at the same time.
  entry.start_order = job_starts_++;
  cache_jobs_.emplace(job_id, std::move(entry));
  return KIV_ST_OK;
}

// Folds one value into a running job: a process event, or a sample of a registered GPU and field.
kiv_status_t KivCacheManagerImpl::kiv_update_job_stats(uint32_t gpu_index,
                                                       const std::string& job_id,
                                                       const kiv_field_value& value) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto job_it = cache_jobs_.find(job_id);
  if (job_it == cache_jobs_.end()) return KIV_ST_NOT_FOUND;
  KivJobStatsCacheEntry& job = job_it->second;
  const uint64_t ts = value.ts;

  // Process start and end events update the job's process table and touch no field summary.
  if (value.field_id == KIV_EVNT_NOTIF_PROCESS_START ||
      value.field_id == KIV_EVNT_NOTIF_PROCESS_END) {
    // The event text need not be terminated within its record: parse a terminated copy.
    char text[KIV_MAX_STR_LENGTH + 1];
    std::memcpy(text, value.value.str, KIV_MAX_STR_LENGTH);
    text[KIV_MAX_STR_LENGTH] = '\0';
    kiv_process_status_info_t info;
    std::memset(&info, 0, sizeof(info));
    // When parsing fails, the pid stays 0 from the memset above and the event is recorded under
    // pid 0.
    std::sscanf(text, "PID: %u  task: %255s", &info.pid, info.process_name);
    // The event time is stored as ts multiplied by 1000.
    const uint64_t time_us = ts * 1000;
    const bool is_start = value.field_id == KIV_EVNT_NOTIF_PROCESS_START;

    // A known pid updates only its start or stop time. A new pid is added while there is room;
    // once the table is full, new pids are dropped and the call still returns OK.
    auto known = job.pid_to_index.find(info.pid);
    if (known != job.pid_to_index.end()) {
      kiv_process_status_info_t& process = job.processes[known->second];
      (is_start ? process.start_time : process.stop_time) = time_us;
    } else if (job.num_processes < KIV_MAX_NUM_JOB_PROCESSES) {
      (is_start ? info.start_time : info.stop_time) = time_us;
      job.processes[job.num_processes] = info;
      job.pid_to_index[info.pid] = job.num_processes;
      ++job.num_processes;
    }
    return KIV_ST_OK;
  }

  // Values for a GPU or field not registered at start are dropped with KIV_ST_NOT_FOUND.
  auto gpu_it = job.gpu_stats.find(gpu_index);
  if (gpu_it == job.gpu_stats.end()) return KIV_ST_NOT_FOUND;
  GpuSummaryStats& gpu = gpu_it->second;
  auto stats_it = gpu.field_summaries.find(value.field_id);
  if (stats_it == gpu.field_summaries.end()) return KIV_ST_NOT_FOUND;
  FieldSummaryStats& s = stats_it->second;
  const int64_t v = value.value.l_int;

  // The first value seeds every statistic. For power it only stamps the energy clock, because one
  // reading gives no interval.
  if (s.count == 0) {
    s.count = 1;
    s.max_value = s.min_value = s.total_value = v;
    s.last_time = ts;
    s.old_m = s.new_m = static_cast<double>(v);
    s.old_s = s.new_s = 0.0;
    if (value.field_id == KIV_FI_POWER_USAGE) gpu.energy_last_time = ts;
    return KIV_ST_OK;
  }

  if (value.field_id == KIV_FI_POWER_USAGE) {
    // ms x microwatts = nanojoules. The exact sum is kept as whole joules plus a remainder, so
    // short intervals still add up; an interval that runs backwards or a negative reading adds
    // nothing.
    if (ts > gpu.energy_last_time && v > 0) {
      // The 128-bit product cannot overflow. For example, 250 ms at 3000000 adds 750000000 nJ,
      // which is 0 J with that as the remainder. A second such interval brings the sum to
      // 1500000000 nJ, which is 1 J with a remainder of 500000000.
      const unsigned __int128 nanojoules =
          static_cast<unsigned __int128>(ts - gpu.energy_last_time) * static_cast<uint64_t>(v) +
          gpu.energy_remainder_nj;
      gpu.energy_consumed += static_cast<uint64_t>(nanojoules / kNanojoulesPerJoule);
      gpu.energy_remainder_nj = static_cast<uint64_t>(nanojoules % kNanojoulesPerJoule);
    }
    gpu.energy_last_time = ts;
  }

  // Min, max and total take in every value in call order, whatever its time stamp.
  s.max_value = std::max(s.max_value, v);
  s.min_value = std::min(s.min_value, v);
  // Wraps like the 64-bit counter it is instead of overflowing.
  s.total_value = static_cast<int64_t>(static_cast<uint64_t>(s.total_value) +
                                       static_cast<uint64_t>(v));
  s.last_time = ts;
  ++s.count;
  const double x = static_cast<double>(v);
  // Welford's running mean and sum of squared deviations. For example, values 2 and then 4 give a
  // mean of 2 + (4 - 2) / 2 = 3 and new_s = 0 + 2 * 1 = 2, so set_summary reports a variance of 2
  // / (2 - 1) = 2.
  s.new_m = s.old_m + (x - s.old_m) / static_cast<double>(s.count);
  s.new_s = s.old_s + (x - s.old_m) * (x - s.new_m);
  s.old_m = s.new_m;
  s.old_s = s.new_s;
  return KIV_ST_OK;
}

// Marks the job stopped and replaces each counter baseline with its change since start.
kiv_status_t KivCacheManagerImpl::kiv_job_stop_stats(const char* job_id,
                                                     const kiv_gpu_gauges_t& gpu_gauges) {
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto job_it = cache_jobs_.find(job_id);
  if (job_it == cache_jobs_.end()) return KIV_ST_NOT_FOUND;
  KivJobStatsCacheEntry& job = job_it->second;
  // The baselines already are differences once the job is stopped; taking them again would
  // turn them back into readings.
  if (job.end_time != 0) return KIV_ST_OK;

  // A non-zero end_time is what marks a job as stopped for kiv_job_get_stats and
  // oldest_stopped_job.
  job.end_time = now_seconds();
  for (auto& entry : job.gpu_stats) {
    const uint32_t gpu_index = entry.first;
    GpuSummaryStats& gpu = entry.second;
    // For example, a baseline of 100 and a stop reading of 130 leave 30. With a 32-bit counter, a
    // baseline of 4294967290 and a reading of 5 leave 11.
    take_delta(find_gauge(gpu_gauges, gpu_index, KIV_FI_ECC_CORRECT_TOTAL), &gpu.ecc_correct_init);
    take_delta(find_gauge(gpu_gauges, gpu_index, KIV_FI_ECC_UNCORRECT_TOTAL),
               &gpu.ecc_uncorrect_init);
    take_delta(find_gauge(gpu_gauges, gpu_index, KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY),
               &gpu.pcie_lc_perf_other_end_recovery_count_init);
    take_delta(find_gauge(gpu_gauges, gpu_index, KIV_FI_PCIE_NAK_SENT_COUNT_ACC),
               &gpu.pcie_nak_sent_count_acc_init);
    take_delta(find_gauge(gpu_gauges, gpu_index, KIV_FI_PCIE_NAK_RCVD_COUNT_ACC),
               &gpu.pcie_nak_rcvd_count_acc_init);
  }
  return KIV_ST_OK;
}

// Writes one GPU's statistics for a field and folds them into the job summary: max into max, min
// into min, and averages and standard deviations summed. The sums are divided later by
// set_average_summary. Returns false, leaving the summary untouched, when the field had no
// samples.
bool KivCacheManagerImpl::set_summary(const FieldSummaryStats& stats, kiv_stats_summary_t* gpu,
                                      kiv_stats_summary_t* summary, int64_t adjuster) {
  if (stats.count == 0) {
    gpu->max_value = 0;
    gpu->min_value = kNoMinimum;
    gpu->average = 0;
    return false;
  }
  // Maximum and minimum divide as signed values; the average divides the total as unsigned.
  gpu->max_value = static_cast<uint64_t>(stats.max_value / adjuster);
  gpu->min_value = static_cast<uint64_t>(stats.min_value / adjuster);
  // For example, a total of 9000000 over 3 samples with a divisor of 1000000 gives an average of
  // 3. The integer divisions truncate.
  gpu->average =
      (static_cast<uint64_t>(stats.total_value) / stats.count) / static_cast<uint64_t>(adjuster);

  summary->max_value = std::max(summary->max_value, gpu->max_value);
  summary->min_value = std::min(summary->min_value, gpu->min_value);
  summary->average += gpu->average;

  // Sample variance; a single sample has none.
  const double variance =
      stats.count == 1 ? 0.0 : stats.new_s / static_cast<double>(stats.count - 1);
  gpu->standard_deviation = std::sqrt(variance) / static_cast<double>(adjuster);
  summary->standard_deviation += gpu->standard_deviation;
  return true;
}

// Turns the summed averages and deviations into means over the GPUs that had values. With no such
// GPU, the record is left as it was.
void KivCacheManagerImpl::set_average_summary(kiv_stats_summary_t* summary, uint32_t num_gpus) {
  if (num_gpus == 0) return;
  summary->average /= num_gpus;
  summary->standard_deviation /= num_gpus;
}

kiv_status_t KivCacheManagerImpl::kiv_job_get_stats(const char* jobId,
                                                    const kiv_gpu_gauges_t& gpu_gauges,
                                                    kiv_job_info_t* p_job_info) {
  if (jobId == nullptr || p_job_info == nullptr) return KIV_ST_BAD_PARAMETER;
  // Cleared before the lookup, so the caller gets a zeroed record even when the call fails.
  std::memset(p_job_info, 0, sizeof(*p_job_info));

  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto job_it = cache_jobs_.find(jobId);
  if (job_it == cache_jobs_.end()) return KIV_ST_NOT_FOUND;
  const KivJobStatsCacheEntry& job = job_it->second;
  // Refused before anything is written, because each GPU takes the next slot of the fixed gpus
  // array below.
  if (job.gpu_stats.size() > KIV_MAX_NUM_JOB_GPUS) {
    KIV_LOG(0, "Job " << jobId << " has " << job.gpu_stats.size()
                      << " GPUs; a job holds at most " << KIV_MAX_NUM_JOB_GPUS << ".");
    return KIV_ST_MAX_LIMIT;
  }
  KIV_LOG(2, "kiv_job_get_stats for job " << jobId);

  // A running job is reported up to now.
  const uint64_t end_time = job.end_time != 0 ? job.end_time : now_seconds();
  const bool stopped = job.end_time != 0;
  kiv_gpu_usage_info_t& summary = p_job_info->summary;
  // Marks the record that summarises all of the job's GPUs.
  summary.gpu_id = std::numeric_limits<uint32_t>::max();
  summary.start_time = job.start_time;
  summary.end_time = end_time;
  mark_unsampled(&summary);

  std::map<kiv_field_t, uint32_t> gpus_with_samples;
  for (const auto& entry : job.gpu_stats) {
    const uint32_t gpu_index = entry.first;
    const GpuSummaryStats& stats = entry.second;
    kiv_gpu_usage_info_t& gpu = p_job_info->gpus[p_job_info->num_gpus++];
    mark_unsampled(&gpu);
    gpu.gpu_id = gpu_index;
    gpu.start_time = job.start_time;
    gpu.end_time = end_time;
    gpu.energy_consumed = stats.energy_consumed;
    summary.energy_consumed += gpu.energy_consumed;

    // A stopped job reports the changes saved at stop. A running job reports the current reading
    // minus its baseline, and a counter with no current reading stays 0 from the memset.
    if (stopped) {
      gpu.ecc_correct = stats.ecc_correct_init;
      gpu.ecc_uncorrect = stats.ecc_uncorrect_init;
      gpu.pcie_lc_perf_other_end_recovery_count = stats.pcie_lc_perf_other_end_recovery_count_init;
      gpu.pcie_nak_sent_count_acc = stats.pcie_nak_sent_count_acc_init;
      gpu.pcie_nak_rcvd_count_acc = stats.pcie_nak_rcvd_count_acc_init;
    } else {
      if (const uint64_t* g = find_gauge(gpu_gauges, gpu_index, KIV_FI_ECC_CORRECT_TOTAL)) {
        gpu.ecc_correct = *g - stats.ecc_correct_init;
      }
      if (const uint64_t* g = find_gauge(gpu_gauges, gpu_index, KIV_FI_ECC_UNCORRECT_TOTAL)) {
        gpu.ecc_uncorrect = *g - stats.ecc_uncorrect_init;
      }
      if (const uint64_t* g =
              find_gauge(gpu_gauges, gpu_index, KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY)) {
        gpu.pcie_lc_perf_other_end_recovery_count =
            static_cast<uint32_t>(*g) - stats.pcie_lc_perf_other_end_recovery_count_init;
      }
      if (const uint64_t* g = find_gauge(gpu_gauges, gpu_index, KIV_FI_PCIE_NAK_SENT_COUNT_ACC)) {
        gpu.pcie_nak_sent_count_acc =
            static_cast<uint32_t>(*g) - stats.pcie_nak_sent_count_acc_init;
      }
      if (const uint64_t* g = find_gauge(gpu_gauges, gpu_index, KIV_FI_PCIE_NAK_RCVD_COUNT_ACC)) {
        gpu.pcie_nak_rcvd_count_acc =
            static_cast<uint32_t>(*g) - stats.pcie_nak_rcvd_count_acc_init;
      }
    }
    summary.ecc_correct += gpu.ecc_correct;
    summary.ecc_uncorrect += gpu.ecc_uncorrect;
    summary.pcie_lc_perf_other_end_recovery_count += gpu.pcie_lc_perf_other_end_recovery_count;
    summary.pcie_nak_sent_count_acc += gpu.pcie_nak_sent_count_acc;
    summary.pcie_nak_rcvd_count_acc += gpu.pcie_nak_rcvd_count_acc;

    const uint64_t* memory_total_gauge =
        find_gauge(gpu_gauges, gpu_index, KIV_FI_GPU_MEMORY_TOTAL);
    const uint64_t memory_total = memory_total_gauge != nullptr ? *memory_total_gauge : 0;

    for (const auto& field_entry : stats.field_summaries) {
      const kiv_field_t field = field_entry.first;
      const FieldSummaryStats& s = field_entry.second;
      bool had_values = false;
      if (field == KIV_FI_GPU_MEMORY_USAGE) {
        // The divisor total/100 turns usage into a percentage: a total of 8000 and usage of 2000
        // give a divisor of 80 and 25. A total below 100 would make the divisor 0, so that GPU's
        // usage statistics are skipped.
        if (memory_total >= 100) {
          had_values = set_summary(s, &gpu.memory_utilization, &summary.memory_utilization,
                                   static_cast<int64_t>(memory_total / 100));
        }
        // The raw peak, not divided by anything.
        gpu.max_gpu_memory_used = static_cast<uint64_t>(s.max_value);
        summary.max_gpu_memory_used =
            std::max(summary.max_gpu_memory_used, gpu.max_gpu_memory_used);
      } else if (const SummaryField* f = find_summary_field(field)) {
        had_values = set_summary(s, &(gpu.*(f->member)), &(summary.*(f->member)), f->adjuster);
      }
      // Counts, per field, the GPUs that contributed, as the divisor for the averages.
      if (had_values) ++gpus_with_samples[field];
    }
  }

  for (const auto& average : kAverageOrder) {
    // A field no GPU had gets a zero entry here, and set_average_summary then leaves it unchanged.
    set_average_summary(&(summary.*(average.second)), gpus_with_samples[average.first]);
  }

  p_job_info->num_processes = job.num_processes;
  // Only the recorded processes are copied; the rest stay zeroed.
  std::copy(job.processes, job.processes + job.num_processes, p_job_info->processes);
  return KIV_ST_OK;
}

// Removing an unknown job still returns KIV_ST_OK.
kiv_status_t KivCacheManagerImpl::kiv_job_remove(const char* job_id) {
  if (job_id == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_jobs_.erase(job_id);
  return KIV_ST_OK;
}

kiv_status_t KivCacheManagerImpl::kiv_job_remove_all() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_jobs_.clear();
  return KIV_ST_OK;
}

// Finds the stopped job with the earliest end_time, breaking ties by the earlier start, with a
// linear scan. Running jobs are never chosen, and end() is returned when no job has stopped.
KivJobStatsCache::iterator KivCacheManagerImpl::oldest_stopped_job() {
  auto oldest = cache_jobs_.end();
  for (auto it = cache_jobs_.begin(); it != cache_jobs_.end(); ++it) {
    const KivJobStatsCacheEntry& job = it->second;
    if (job.end_time == 0) continue;
    if (oldest == cache_jobs_.end() || job.end_time < oldest->second.end_time ||
        (job.end_time == oldest->second.end_time &&
         job.start_order < oldest->second.start_order)) {
      oldest = it;
    }
  }
  return oldest;
}

// Drops stopped jobs, oldest first, until at most kMaxJobs remain. When only running jobs are left
// above the limit, the cache stays above it.
void KivCacheManagerImpl::evict_jobs() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  while (cache_jobs_.size() > kMaxJobs) {
    auto oldest = oldest_stopped_job();
    if (oldest == cache_jobs_.end()) return;
    KIV_LOG(1, "Removed the stats of job " << oldest->first << ": KIV keeps " << kMaxJobs
                                           << " jobs");
    cache_jobs_.erase(oldest);
  }
}

// ---------------------------------------------------------------------------------------------
// Health values

kiv_status_t KivCacheManagerImpl::kiv_health_set(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                                 const kiv_field_value& value) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  // Creates the group on its first value.
  auto& group = cache_health_[group_id];
  // Creates the key on its first value and appends without a bound.
  append(value, &group.try_emplace(KivFieldKey{gpu_index, value.field_id}, &sample_slab_)
                     .first->second);
  return KIV_ST_OK;
}

// Appends to a group and key that kiv_health_set created; an unknown one returns KIV_ST_NOT_FOUND.
kiv_status_t KivCacheManagerImpl::kiv_update_health_stats(kiv_gpu_group_t group_id,
                                                          uint32_t gpu_index,
                                                          const kiv_field_value& value) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto group = cache_health_.find(group_id);
  if (group == cache_health_.end()) return KIV_ST_NOT_FOUND;
  auto key = group->second.find(KivFieldKey{gpu_index, value.field_id});
  if (key == group->second.end()) return KIV_ST_NOT_FOUND;
  KivCacheSampleQueue& samples = key->second;
  constexpr size_t kKeepOld = kMaxHealthSamples - 1;
  // Keeps the newest kMaxHealthSamples - 1 samples, so with the append the queue holds at most
  // kMaxHealthSamples.
  if (samples.size() > kKeepOld) samples.pop_front(samples.size() - kKeepOld);
  append(value, &samples);
  return KIV_ST_OK;
}

// The first sample at or after start_timestamp and the last at or before end_timestamp. For
// example, with times 10, 20, 30, a start of 15 and an end of 25 both give the sample at 20.
// Either output may be null, but not both.
kiv_status_t KivCacheManagerImpl::kiv_health_get_values(kiv_gpu_group_t group_id,
                                                        uint32_t gpu_index, kiv_field_t field_id,
                                                        uint64_t start_timestamp,
                                                        uint64_t end_timestamp,
                                                        kiv_field_value* start_value,
                                                        kiv_field_value* end_value) {
  if (start_value == nullptr && end_value == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(cache_mutex_);
  auto group = cache_health_.find(group_id);
  if (group == cache_health_.end()) return KIV_ST_NOT_FOUND;
  auto key = group->second.find(KivFieldKey{gpu_index, field_id});
  if (key == group->second.end() || key->second.empty()) return KIV_ST_NOT_FOUND;
  const KivCacheSampleQueue& samples = key->second;

  if (start_value != nullptr) {
    size_t first = 0;
    while (first < samples.size() && samples.time_at(first) < start_timestamp) ++first;
    // With no start sample, the call fails before end_value is written.
    if (first == samples.size()) return KIV_ST_NOT_FOUND;
    write_sample(samples, first, field_id, start_value);
  }
  if (end_value != nullptr) {
    size_t past_last = samples.size();  // one past the sample looked at
    while (past_last > 0 && samples.time_at(past_last - 1) > end_timestamp) --past_last;
    if (past_last == 0) return KIV_ST_NOT_FOUND;
    write_sample(samples, past_last - 1, field_id, end_value);
  }
  return KIV_ST_OK;
}

// Drops every sample of the group; an unknown group still returns KIV_ST_OK.
kiv_status_t KivCacheManagerImpl::kiv_health_clear(kiv_gpu_group_t group_id) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  cache_health_.erase(group_id);
  return KIV_ST_OK;
}

}  // namespace kiv
}  // namespace jov
