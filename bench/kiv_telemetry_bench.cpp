// Cost of one telemetry read through the module: 128 GPUs x 256 fields over three libraries that
// answer at once, 5 % of the fields served by none, logging at level 0. Not a test; run it by
// hand on a Release build. The figure is the counter per_field.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/KivTelemetry.h"
#include "kiv_lib/impl/KivTelemetryModule.h"

using jov::kiv::KivTelemetry;
using jov::kiv::KivTelemetryModule;
using jov::kiv::KivTelemetryPtr;

namespace {

constexpr uint32_t kGpus = 128;
constexpr uint32_t kFieldsPerGpu = 256;
constexpr uint32_t kLibraries = 3;
constexpr uint32_t kFirstField = 1000;

// 13 of the 256 fields (5.1 %) are served by no library; the rest go round the three libraries.
bool unserved(uint32_t f) { return f % 20 == 10; }

// Lists its share of the fields and answers each read at once, with one callback per call out of
// a buffer sized for the largest call.
class InstantLibrary : public KivTelemetry {
 public:
  explicit InstantLibrary(uint32_t which) : which_(which), values_(8192) {
    std::memset(values_.data(), 0, values_.size() * sizeof(values_[0]));
  }

  kiv_status_t kiv_telemetry_fields_query(uint32_t* field_ids, uint32_t* field_count) override {
    uint32_t n = 0;
    for (uint32_t f = 0; f < kFieldsPerGpu; ++f) {
      if (!unserved(f) && f % kLibraries == which_) field_ids[n++] = kFirstField + f;
    }
    *field_count = n;
    return KIV_ST_OK;
  }

  kiv_status_t kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields, uint32_t fields_count,
                                              kiv_field_value_f callback,
                                              void* user_data) override {
    for (uint32_t i = 0; i < fields_count; ++i) {
      kiv_gpu_field_value_t& v = values_[i];
      v.gpu_index = fields[i].gpu_index;
      v.field_value.field_id = fields[i].field_id;
      v.field_value.status = 0;
      v.field_value.ts = 1;
      v.field_value.type = INTEGER;
      v.field_value.value.l_int = static_cast<int64_t>(i);
    }
    callback(values_.data(), fields_count, user_data);
    return KIV_ST_OK;
  }

  kiv_status_t kiv_telemetry_fields_watch(kiv_gpu_field_t*, uint32_t) override {
    return KIV_ST_OK;
  }
  kiv_status_t kiv_telemetry_fields_unwatch(kiv_gpu_field_t*, uint32_t) override {
    return KIV_ST_OK;
  }

 private:
  const uint32_t which_;
  std::vector<kiv_gpu_field_value_t> values_;
};

struct Sink {
  uint64_t values = 0;
  int64_t sum = 0;
};

kiv_status_t take(kiv_gpu_field_value_t* values, uint32_t count, void* user_data) {
  Sink* sink = static_cast<Sink*>(user_data);
  for (uint32_t i = 0; i < count; ++i) {
    if (values[i].field_value.status == 0) sink->sum += values[i].field_value.value.l_int;
  }
  sink->values += count;
  return KIV_ST_OK;
}

void BM_ReadThroughThreeLibraries(benchmark::State& state) {
  std::list<KivTelemetryPtr> libraries;
  for (uint32_t l = 0; l < kLibraries; ++l) libraries.push_back(std::make_shared<InstantLibrary>(l));
  KivTelemetryModule module(libraries);
  std::vector<kiv_gpu_field_t> fields;
  for (uint32_t gpu = 0; gpu < kGpus; ++gpu) {
    for (uint32_t f = 0; f < kFieldsPerGpu; ++f) {
      fields.push_back({gpu, static_cast<kiv_field_t>(kFirstField + f)});
    }
  }
  const uint32_t n = static_cast<uint32_t>(fields.size());
  Sink sink;
  for (auto _ : state) {
    const kiv_status_t st = module.kiv_telemetry_fields_value_get(fields.data(), n, take, &sink);
    benchmark::DoNotOptimize(st);
  }
  if (sink.values != static_cast<uint64_t>(state.iterations()) * n) {
    state.SkipWithError("a field was not answered");
  }
  benchmark::DoNotOptimize(sink.sum);
  // Time per field read: the rate of fields, inverted (printed with its unit, e.g. "75ns").
  state.counters["per_field"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadThroughThreeLibraries)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The logger takes its level once, when first used.
  setenv("KIV_LOG_LEVEL", "0", 1);
  jov::kiv::KivLogger::getLogger();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
