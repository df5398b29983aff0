// Costs of the cache manager's hot paths, with a floor measured in the same run: copying one
// sample record and one uncontended mutex lock. Not a test; run it by hand on a Release build.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "kiv/kiv.h"
#include "kiv_lib/impl/KivCacheManagerImpl.h"

using jov::kiv::KivCacheEntry;
using jov::kiv::KivCacheManagerImpl;

namespace {

constexpr double kHour = 3600.0;

uint64_t now_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

kiv_field_value sample(kiv_field_t field, uint64_t ts, int64_t v) {
  kiv_field_value value;
  std::memset(&value, 0, sizeof(value));
  value.field_id = field;
  value.ts = ts;
  value.type = INTEGER;
  value.value.l_int = v;
  return value;
}

kiv_field_t field_no(uint32_t i) { return static_cast<kiv_field_t>(1000 + i); }

// Appends to one key that already holds `limit` samples; every 64th append is followed by a
// count eviction back to the limit, as the watch table's clean-up does. Time per append.
void BM_AppendWithCountEviction(benchmark::State& state) {
  const uint64_t limit = static_cast<uint64_t>(state.range(0));
  KivCacheManagerImpl cache;
  uint64_t ts = now_ms();
  for (uint64_t i = 0; i < limit; ++i) cache.kiv_update_cache(0, sample(KIV_FI_GPU_TEMP, ts++, 1));
  uint64_t n = 0;
  for (auto _ : state) {
    cache.kiv_update_cache(0, sample(KIV_FI_GPU_TEMP, ts++, static_cast<int64_t>(n)));
    if (++n % 64 == 0) cache.evict_cache(0, KIV_FI_GPU_TEMP, limit, kHour);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendWithCountEviction)->Arg(1000)->Arg(100000);

// The latest read, cycling over 800 keys (8 GPUs x 100 fields) of 10 samples each.
void BM_LatestAmong800Keys(benchmark::State& state) {
  KivCacheManagerImpl cache;
  const uint64_t ts = now_ms();
  for (uint32_t gpu = 0; gpu < 8; ++gpu) {
    for (uint32_t f = 0; f < 100; ++f) {
      for (int s = 0; s < 10; ++s) cache.kiv_update_cache(gpu, sample(field_no(f), ts + s, s));
    }
  }
  kiv_field_value out;
  uint32_t k = 0;
  for (auto _ : state) {
    const kiv_status_t st = cache.kiv_field_get_latest_value(k % 8, field_no(k / 8 % 100), &out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out);
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatestAmong800Keys);

// One clean-up sweep over 128 GPUs x 200 fields: each key holds its limit of 10 samples plus the
// one that arrived since the last sweep, and the sweep evicts by count and age. Time per sweep.
void BM_CleanupSweep128x200(benchmark::State& state) {
  constexpr uint32_t kGpus = 128;
  constexpr uint32_t kFields = 200;
  constexpr uint64_t kLimit = 10;
  KivCacheManagerImpl cache;
  uint64_t ts = now_ms();
  for (uint64_t s = 0; s < kLimit; ++s, ++ts) {
    for (uint32_t gpu = 0; gpu < kGpus; ++gpu) {
      for (uint32_t f = 0; f < kFields; ++f) cache.kiv_update_cache(gpu, sample(field_no(f), ts, 1));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (uint32_t gpu = 0; gpu < kGpus; ++gpu) {
      for (uint32_t f = 0; f < kFields; ++f) cache.kiv_update_cache(gpu, sample(field_no(f), ts, 1));
    }
    ++ts;
    state.ResumeTiming();
    for (uint32_t gpu = 0; gpu < kGpus; ++gpu) {
      for (uint32_t f = 0; f < kFields; ++f) cache.evict_cache(gpu, field_no(f), kLimit, kHour);
    }
  }
  state.SetItemsProcessed(state.iterations() * kGpus * kFields);
}
BENCHMARK(BM_CleanupSweep128x200)->Unit(benchmark::kMicrosecond);

// A health update on a key that already holds its 300 samples: one removed, one appended.
void BM_HealthUpdateAtCap(benchmark::State& state) {
  KivCacheManagerImpl cache;
  uint64_t ts = now_ms();
  cache.kiv_health_set(1, 0, sample(KIV_HEALTH_PCIE_REPLAY_COUNT, ts++, 0));
  for (int i = 1; i < 300; ++i) {
    cache.kiv_update_health_stats(1, 0, sample(KIV_HEALTH_PCIE_REPLAY_COUNT, ts++, i));
  }
  for (auto _ : state) {
    const kiv_status_t st =
        cache.kiv_update_health_stats(1, 0, sample(KIV_HEALTH_PCIE_REPLAY_COUNT, ts++, 1));
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthUpdateAtCap);

// Floor: copying one sample record.
void BM_FloorCopySampleRecord(benchmark::State& state) {
  KivCacheEntry from;
  std::memset(&from, 0x5A, sizeof(from));
  KivCacheEntry to;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&from);
    to = from;
    benchmark::DoNotOptimize(&to);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorCopySampleRecord);

// Floor: one uncontended mutex lock and unlock.
void BM_FloorUncontendedMutex(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FloorUncontendedMutex);

}  // namespace

BENCHMARK_MAIN();
