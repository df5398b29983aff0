// Cost of one update pass of the watch table over 128 GPUs x 100 fields, with the real cache
// manager behind it and a telemetry source that answers at once: alone, and with a job and a
// health watch of every component covering every GPU. Beside them, floors measured in the same
// run: the cache appends alone, and the clean-up's evictions alone. Not a test; run it by hand on
// a Release build. "per_field" is the time per pair the pass read (the jobs and health watches
// add their own pairs to the 12800); "per_user_field" is the time per pair of the 12800.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivTelemetry.h"
#include "kiv_lib/impl/KivCacheManagerImpl.h"
#include "kiv_lib/impl/KivGroupSettingsImpl.h"
#include "kiv_lib/impl/KivWatchTableImpl.h"
#include "watch_table_fakes.h"

// No notification source is linked in.
namespace jov {
namespace kiv {
extern const uint32_t kMaxTSMIEvents = 64;
}  // namespace kiv
}  // namespace jov

using jov::kiv::KivCacheManagerImpl;
using jov::kiv::KivGroupSettingsImpl;
using jov::kiv::KivTelemetry;
using jov::kiv::KivTelemetryPtr;
using jov::kiv::KivWatchTableImpl;
using watch_fakes::FakeFetcher;
using watch_fakes::FakeModuleMgr;
using watch_fakes::WholeGpus;

namespace {

constexpr uint32_t kGpus = 128;
// Groups of 16 GPUs, the most a job holds.
constexpr uint32_t kGpusPerGroup = KIV_MAX_NUM_JOB_GPUS;
constexpr uint32_t kFields = 100;
constexpr uint32_t kPairs = kGpus * kFields;
constexpr uint32_t kKeepSamples = 10;
constexpr double kKeepAge = 3600.0;
// The health values cache keeps this many samples of each key.
constexpr uint32_t kHealthCacheSamples = 300;

uint64_t now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

kiv_field_t field_no(uint32_t i) { return static_cast<kiv_field_t>(100 + i); }

kiv_gpu_field_value_t reading(uint32_t gpu, kiv_field_t field, uint64_t ts) {
  kiv_gpu_field_value_t v;
  std::memset(&v, 0, sizeof(v));
  v.gpu_index = gpu;
  v.field_value.field_id = field;
  v.field_value.ts = ts;
  v.field_value.type = INTEGER;
  v.field_value.value.l_int = gpu + field;
  return v;
}

// Answers every read with readings prepared once, stamped with the bench's clock at each read,
// in one callback.
class InstantTelemetry : public KivTelemetry {
 public:
  explicit InstantTelemetry(const std::atomic<uint64_t>* clock) : clock_(clock) {}
  kiv_status_t kiv_telemetry_fields_query(uint32_t*, uint32_t* count) override {
    *count = 0;
    return KIV_ST_NOT_SUPPORTED;  // no filtering: every field counts as served
  }
  kiv_status_t kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields, uint32_t count,
                                              kiv_field_value_f callback,
                                              void* user_data) override {
    const uint64_t ts = clock_->load();
    if (values_.size() != count) {
      values_.clear();
      for (uint32_t i = 0; i < count; ++i) {
        values_.push_back(reading(fields[i].gpu_index, fields[i].field_id, ts));
      }
    }
    for (kiv_gpu_field_value_t& v : values_) v.field_value.ts = ts;
    return callback(values_.data(), count, user_data);
  }
  size_t pairs_read() const { return values_.size(); }
  kiv_status_t kiv_telemetry_fields_watch(kiv_gpu_field_t*, uint32_t) override { return KIV_ST_OK; }
  kiv_status_t kiv_telemetry_fields_unwatch(kiv_gpu_field_t*, uint32_t) override {
    return KIV_ST_OK;
  }

 private:
  const std::atomic<uint64_t>* clock_;
  std::vector<kiv_gpu_field_value_t> values_;
};

void report_per_field(benchmark::State& state, size_t pairs = kPairs) {
  state.counters["per_field"] =
      benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// One pass of a service updating every field once a second: the clock steps 1001 ms per pass,
// so every field is due and the pass's clean-up (one eviction per field) runs every time. With
// `jobs_and_health`, every group of 16 GPUs also runs a job and a health watch of all components,
// whose fields the fetcher answers for the health baselines.
void update_pass(benchmark::State& state, bool jobs_and_health) {
  auto groups = std::make_shared<KivGroupSettingsImpl>(std::make_shared<WholeGpus>());
  auto cache = std::make_shared<KivCacheManagerImpl>();
  std::atomic<uint64_t> clock{now_ms() / 30000 * 30000 + 7000};
  auto telemetry = std::make_shared<InstantTelemetry>(&clock);
  auto modules = std::make_shared<FakeModuleMgr>();
  modules->telemetry = telemetry;
  auto fetcher = std::make_shared<FakeFetcher>();
  fetcher->clock = &clock;
  KivWatchTableImpl table(groups, cache, fetcher, modules, nullptr,
                          [&clock] { return clock.load(); });

  std::vector<kiv_field_t> ids;
  for (uint32_t f = 0; f < kFields; ++f) ids.push_back(field_no(f));
  kiv_field_grp_t fields = 0;
  groups->kiv_group_field_create(kFields, ids.data(), "bench", &fields);
  const kiv_field_t health_fields[] = {
      KIV_HEALTH_PCIE_REPLAY_COUNT,   KIV_HEALTH_TORV_ERROR,
      KIV_FI_ECC_UNCORRECT_TOTAL,     KIV_HEALTH_RETIRED_PAGE_NUM,
      KIV_HEALTH_PENDING_PAGE_NUM,    KIV_HEALTH_RETIRED_PAGE_LIMIT,
      KIV_HEALTH_EEPROM_CONFIG_VALID, KIV_HEALTH_THERMAL_THROTTLE_TIME,
      KIV_HEALTH_POWER_THROTTLE_TIME};
  for (uint32_t gpu = 0; gpu < kGpus; ++gpu) {
    for (kiv_field_t f : health_fields) fetcher->set(gpu, f, 1);
  }
  for (uint32_t first = 0; first < kGpus; first += kGpusPerGroup) {
    kiv_gpu_group_t group = 0;
    groups->kiv_group_gpu_create("bench", &group);
    for (uint32_t gpu = first; gpu < first + kGpusPerGroup; ++gpu) {
      groups->kiv_group_gpu_add(group, gpu);
    }
    if (table.kiv_field_watch(group, fields, 1000000, kKeepAge, kKeepSamples) != KIV_ST_OK) {
      state.SkipWithError("watch failed");
      return;
    }
    if (!jobs_and_health) continue;
    const std::string job = "bench-job-" + std::to_string(group);
    if (table.kiv_job_start_stats(group, job.c_str(), 1000000, {}) != KIV_ST_OK ||
        table.kiv_health_set(group, 63) != KIV_ST_OK) {
      state.SkipWithError("job or health watch failed");
      return;
    }
  }
  // Fill every key to its limit first, so the passes measure the steady state: the health
  // values take one sample a pass up to their cap.
  const uint32_t fill_passes = jobs_and_health ? kHealthCacheSamples : kKeepSamples;
  for (uint32_t i = 0; i <= fill_passes; ++i) {
    clock += 1001;
    table.kiv_field_update_all();
  }
  for (auto _ : state) {
    clock += 1001;
    table.kiv_field_update_all();
  }
  report_per_field(state, telemetry->pairs_read());
  state.counters["per_user_field"] = benchmark::Counter(
      kPairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_UpdatePass128x100(benchmark::State& state) { update_pass(state, false); }
BENCHMARK(BM_UpdatePass128x100)->Unit(benchmark::kMicrosecond);

void BM_UpdatePass128x100WithJobsAndHealth(benchmark::State& state) { update_pass(state, true); }
BENCHMARK(BM_UpdatePass128x100WithJobsAndHealth)->Unit(benchmark::kMicrosecond);

// Fills every key to the limit, as the pass's steady state holds it.
void fill(KivCacheManagerImpl* cache, const std::vector<kiv_gpu_field_value_t>& values) {
  for (uint32_t i = 0; i < kKeepSamples; ++i) {
    for (const auto& v : values) cache->kiv_update_cache(v.gpu_index, v.field_value);
  }
}

std::vector<kiv_gpu_field_value_t> all_readings() {
  std::vector<kiv_gpu_field_value_t> values;
  const uint64_t ts = now_ms();
  for (uint32_t gpu = 0; gpu < kGpus; ++gpu) {
    for (uint32_t f = 0; f < kFields; ++f) values.push_back(reading(gpu, field_no(f), ts));
  }
  return values;
}

// Floor: the pass's cache appends alone (one per field); the evictions that keep the keys at
// their limit run untimed.
void BM_CacheAppendFloor128x100(benchmark::State& state) {
  KivCacheManagerImpl cache;
  const std::vector<kiv_gpu_field_value_t> values = all_readings();
  fill(&cache, values);
  for (auto _ : state) {
    for (const auto& v : values) cache.kiv_update_cache(v.gpu_index, v.field_value);
    state.PauseTiming();
    for (const auto& v : values) {
      cache.evict_cache(v.gpu_index, v.field_value.field_id, kKeepSamples, kKeepAge);
    }
    state.ResumeTiming();
  }
  report_per_field(state);
}
BENCHMARK(BM_CacheAppendFloor128x100)->Unit(benchmark::kMicrosecond);

// The clean-up's share: one eviction per field of the sample that arrived since the last one;
// the appends run untimed.
void BM_CacheEvict128x100(benchmark::State& state) {
  KivCacheManagerImpl cache;
  const std::vector<kiv_gpu_field_value_t> values = all_readings();
  fill(&cache, values);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& v : values) cache.kiv_update_cache(v.gpu_index, v.field_value);
    state.ResumeTiming();
    for (const auto& v : values) {
      cache.evict_cache(v.gpu_index, v.field_value.field_id, kKeepSamples, kKeepAge);
    }
  }
  report_per_field(state);
}
BENCHMARK(BM_CacheEvict128x100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
