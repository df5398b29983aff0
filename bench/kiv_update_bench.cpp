// Cost of one update pass of the watch table over 128 GPUs x 100 fields, with the real cache
// manager behind it and a telemetry source that answers at once, beside floors measured in the
// same run: the cache appends alone, and the clean-up's evictions alone. Not a test; run it by
// hand on a Release build. Figures are per field: divide a case's time by 12800.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivModuleMgr.h"
#include "kiv_lib/KivPartition.h"
#include "kiv_lib/KivTelemetry.h"
#include "kiv_lib/impl/KivCacheManagerImpl.h"
#include "kiv_lib/impl/KivGroupSettingsImpl.h"
#include "kiv_lib/impl/KivWatchTableImpl.h"

// No notification source is linked in.
namespace jov {
namespace kiv {
extern const uint32_t kMaxTSMIEvents = 64;
}  // namespace kiv
}  // namespace jov

using jov::kiv::KivCacheManagerImpl;
using jov::kiv::KivGroupSettingsImpl;
using jov::kiv::KivModuleMgr;
using jov::kiv::KivPartition;
using jov::kiv::KivTelemetry;
using jov::kiv::KivTelemetryPtr;
using jov::kiv::KivWatchTableImpl;

namespace {

constexpr uint32_t kGpus = 128;
constexpr uint32_t kGpusPerGroup = KIV_GROUP_MAX_ENTITIES;
constexpr uint32_t kFields = 100;
constexpr uint32_t kPairs = kGpus * kFields;
constexpr uint32_t kKeepSamples = 10;
constexpr double kKeepAge = 3600.0;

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

class WholeGpus : public KivPartition {
 public:
  kiv_status_t kiv_instance_profile_get_impl(uint32_t, kiv_instance_resource_type_t,
                                             kiv_resource_profile_t*) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_get_num_partition_impl(uint32_t, uint16_t* num_partition) override {
    *num_partition = 1;
    return KIV_ST_OK;
  }
};

// Answers every read with readings prepared once, in one callback.
class InstantTelemetry : public KivTelemetry {
 public:
  kiv_status_t kiv_telemetry_fields_query(uint32_t*, uint32_t* count) override {
    *count = 0;
    return KIV_ST_NOT_SUPPORTED;  // no filtering: every field counts as served
  }
  kiv_status_t kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields, uint32_t count,
                                              kiv_field_value_f callback,
                                              void* user_data) override {
    if (values_.size() != count) {
      values_.clear();
      const uint64_t ts = now_ms();
      for (uint32_t i = 0; i < count; ++i) {
        values_.push_back(reading(fields[i].gpu_index, fields[i].field_id, ts));
      }
    }
    return callback(values_.data(), count, user_data);
  }
  kiv_status_t kiv_telemetry_fields_watch(kiv_gpu_field_t*, uint32_t) override { return KIV_ST_OK; }
  kiv_status_t kiv_telemetry_fields_unwatch(kiv_gpu_field_t*, uint32_t) override {
    return KIV_ST_OK;
  }

 private:
  std::vector<kiv_gpu_field_value_t> values_;
};

class OneModule : public KivModuleMgr {
 public:
  explicit OneModule(KivTelemetryPtr t) : telemetry_(std::move(t)) {}
  kiv_status_t load_modules() override { return KIV_ST_OK; }
  kiv_status_t unload_modules() override { return KIV_ST_OK; }
  KivTelemetryPtr get_telemetry_module() override { return telemetry_; }

 private:
  KivTelemetryPtr telemetry_;
};

void report_per_field(benchmark::State& state) {
  state.counters["per_field"] = benchmark::Counter(
      kPairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One pass of a service updating every field once a second: the clock steps 1001 ms per pass,
// so every field is due and the pass's clean-up (one eviction per field) runs every time.
void BM_UpdatePass128x100(benchmark::State& state) {
  auto groups = std::make_shared<KivGroupSettingsImpl>(std::make_shared<WholeGpus>());
  auto cache = std::make_shared<KivCacheManagerImpl>();
  auto modules = std::make_shared<OneModule>(std::make_shared<InstantTelemetry>());
  std::atomic<uint64_t> clock{now_ms() / 30000 * 30000 + 7000};
  KivWatchTableImpl table(groups, cache, nullptr, modules, nullptr,
                          [&clock] { return clock.load(); });

  std::vector<kiv_field_t> ids;
  for (uint32_t f = 0; f < kFields; ++f) ids.push_back(field_no(f));
  kiv_field_grp_t fields = 0;
  groups->kiv_group_field_create(kFields, ids.data(), "bench", &fields);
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
  }
  // Fill every key to its limit first, so the passes measure the steady state.
  for (uint32_t i = 0; i <= kKeepSamples; ++i) {
    clock += 1001;
    table.kiv_field_update_all();
  }
  for (auto _ : state) {
    clock += 1001;
    table.kiv_field_update_all();
  }
  report_per_field(state);
}
BENCHMARK(BM_UpdatePass128x100)->Unit(benchmark::kMicrosecond);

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
