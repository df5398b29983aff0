// Checks of the profiler-derived fields: fractions of a model's peak, rates per millisecond of
// the sampling window, occupancy spread over elapsed cycles, one sampling per bulk request, the
// agreement of the single and the bulk lookup, and the refusals (unknown fields, fields of
// another GPU, GPUs without agent or sampler, failed start-ups, failed samplings, missing
// outputs). The program defines everything the fields call beneath them: the runtime's start and
// shut-down, the profiler's initialisation query, the qef query, the flat GPU table and the
// counter sampler, all over a list of fake GPUs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The profiler's headers and the runtime's side by side, as the fields include them: a second
// declaration of the runtime's calls or status type would stop this file compiling.
#include "gavoprofiler/CounterSampler.h"
#include "gavoprofiler/gavoprofiler.h"
#include "hsa/hsa.h"
#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_lib/impl/SmiUtils.h"
#include "kiv_modules/KivGavoBase.h"

#include "log_capture.h"

using jov::kiv::KivGavoBase;

namespace {

// ---- fake GPUs --------------------------------------------------------------------------------

struct FakeGpu {
  // Copied into the agent's fixed-size name, cut short if it does not fit. The flops rows choose a
  // model's peak by it.
  std::string name;
  uint32_t simd_per_cu;
  // Counter name to value. A name missing here gets no record from either sampling call.
  std::map<std::string, double> counters;
  // False keeps the GPU in the flat table but out of the profiler's agent list.
  bool has_agent = true;  // listed by the profiler
};

// Flat indices of the two GPUs that reset_fakes creates.
const uint32_t kCadmo = 0;
const uint32_t kBrix = 1;

// Entry i is flat index i. It has processor handle i + 1 and, when listed, agent handle i + 1.
std::vector<FakeGpu> g_gpus;
std::vector<std::string> g_sampled;  // names of the last sampling
uint64_t g_duration_us = 0;          // window of the last sampling
int g_samplings = 0;                 // sampling calls of either kind
// sample_counter_values splits each value into this many equal records.
// sample_counters_with_packing ignores it.
int g_instances = 1;                 // records per counter in a single-counter sampling
// For example, 2 lets the first sampling succeed and makes the second and every later one throw.
int g_throw_from = 0;                // first sampling call (from 1) that throws; 0: none
// For example, 1 lists a sampler for agent 0 only.
int g_samplers_listed = -1;  // entries of the sampler list; -1: one per agent
int g_null_sampler = -1;     // agent index whose list entry is empty
int g_qef_fail_slot = -1;    // flat slot whose qef query fails
hsa_status_t g_init_status = HSA_STATUS_SUCCESS;
const char* g_status_text = "fake";
int g_inits = 0;
int g_shutdowns = 0;
bool g_shutdown_throws = false;
// Return value of gavoprofiler_is_initialized. g_profiler_status is the status it writes.
int g_profiler_call = 0;    // what the initialisation query returns
int g_profiler_status = 1;  // what it writes

// qef identity of flat index i, given to agent i as gpu_id. The qef fake answers handle + 4095,
// which for handle i + 1 is the same 4096 + i, so agents and flat GPUs match up.
uint64_t qef_id(uint32_t i) { return 4096 + i; }

// Agent handles start at 1. at() throws for a handle past the list.
FakeGpu& gpu_of(const gavoprofiler_agent_id_t& agent) { return g_gpus.at(agent.handle - 1); }

// Two GPUs, both listed as agents, with 4 SIMD units per compute unit and no counters. Every
// switch goes back to its plain setting.
void reset_fakes() {
  g_gpus = {{"cadmocore", 4, {}}, {"brixcore", 4, {}}};
  g_sampled.clear();
  g_duration_us = 0;
  g_samplings = 0;
  g_instances = 1;
  g_throw_from = 0;
  g_samplers_listed = -1;
  g_null_sampler = -1;
  g_qef_fail_slot = -1;
  g_init_status = HSA_STATUS_SUCCESS;
  g_status_text = "fake";
  g_inits = 0;
  g_shutdowns = 0;
  g_shutdown_throws = false;
  g_profiler_call = 0;
  g_profiler_status = 1;
}

}  // namespace

extern "C" hsa_status_t hsa_init(void) {
  // Counted, so the checks can see how many times a KivGavoBase started the runtime.
  ++g_inits;
  return g_init_status;
}

extern "C" hsa_status_t hsa_shut_down(void) {
  // Counted before the throw, so a shut-down that throws still shows.
  ++g_shutdowns;
  if (g_shutdown_throws) throw std::runtime_error("runtime gone");
  return HSA_STATUS_SUCCESS;
}

extern "C" hsa_status_t hsa_status_string(hsa_status_t, const char** status_string) {
  *status_string = g_status_text;
  return HSA_STATUS_SUCCESS;
}

extern "C" int gavoprofiler_is_initialized(int* status) {
  *status = g_profiler_status;
  return g_profiler_call;
}

// The handle is the flat index plus 1. The configured slot fails with NOT_SUPPORTED, and every
// other slot gets the qef id of its index.
extern "C" jovsmi_status_t jovsmi_get_gpu_qef_info(jovsmi_processor_handle processor_handle,
                                                   jovsmi_qef_info_t* info) {
  const uintptr_t handle = reinterpret_cast<uintptr_t>(processor_handle);
  if (static_cast<int>(handle) - 1 == g_qef_fail_slot) return JOVSMI_STATUS_NOT_SUPPORTED;
  std::memset(info, 0, sizeof(*info));
  info->qef_id = handle + 4095;
  return JOVSMI_STATUS_SUCCESS;
}

namespace jov {
namespace kiv {

// Builds a new table from g_gpus on every call, with an entry for each fake GPU whether it has an
// agent or not. Each entry carries handle index + 1 and flat index i.
std::shared_ptr<const GpuHandleTable> get_flat_gpu_table() {
  auto table = std::make_shared<GpuHandleTable>();
  for (uint32_t i = 0; i < g_gpus.size(); ++i) {
    table->push_back({reinterpret_cast<jovsmi_processor_handle>(uintptr_t{i} + 1), i, 0, true});
  }
  return table;
}

}  // namespace kiv
}  // namespace jov

CounterSampler::CounterSampler(gavoprofiler_agent_id_t agent) : agent_(agent) {}
CounterSampler::~CounterSampler() {}

// Agents keep handle i + 1 even when an earlier GPU is skipped for having no agent, so the handles
// can leave gaps.
std::vector<gavoprofiler_agent_v0_t> CounterSampler::get_available_agents() {
  std::vector<gavoprofiler_agent_v0_t> agents;
  for (uint32_t i = 0; i < g_gpus.size(); ++i) {
    if (!g_gpus[i].has_agent) continue;
    gavoprofiler_agent_v0_t agent;
    std::memset(&agent, 0, sizeof(agent));
    agent.id.handle = i + 1;
    std::strncpy(agent.name, g_gpus[i].name.c_str(), sizeof(agent.name) - 1);
    agent.simd_per_cu = g_gpus[i].simd_per_cu;
    agent.gpu_id = qef_id(i);
    agents.push_back(agent);
  }
  return agents;
}

// Refilled with new samplers on every call, so that a reference kept into the list across a
// call points at a sampler that is gone.
std::vector<std::shared_ptr<CounterSampler>>& CounterSampler::get_samplers() {
  // The list is static so a reference to it stays valid. Clearing it drops the samplers of the
  // previous call.
  static std::vector<std::shared_ptr<CounterSampler>> samplers;
  samplers.clear();
  for (const gavoprofiler_agent_v0_t& agent : get_available_agents()) {
    // Stops the list short of the agents when a cap is set.
    if (g_samplers_listed >= 0 && samplers.size() >= static_cast<size_t>(g_samplers_listed)) break;
    // Puts an empty entry at the configured agent position instead of a sampler.
    if (static_cast<int>(samplers.size()) == g_null_sampler) {
      samplers.push_back(nullptr);
    } else {
      samplers.push_back(std::make_shared<CounterSampler>(agent.id));
    }
  }
  return samplers;
}

namespace {

// What both sampling calls note before they read the fake GPU's counters.
void begin_sampling(const std::vector<std::string>& counters, uint64_t duration_us) {
  // Counted before any throw, so a throwing call still counts as a sampling.
  ++g_samplings;
  g_sampled = counters;
  g_duration_us = duration_us;
  if (g_throw_from > 0 && g_samplings >= g_throw_from) throw std::runtime_error("counter busy");
}

}  // namespace

// Each counter the GPU offers yields g_instances records of an equal share; missing names yield
// none. The records carry no name. For example, 48 with g_instances 4 gives four records of 12,
// which sum back to 48.
void CounterSampler::sample_counter_values(const std::vector<std::string>& counters,
                                           std::vector<gavoprofiler_counter_record_t>& out,
                                           uint64_t duration_us) {
  begin_sampling(counters, duration_us);
  out.clear();
  const FakeGpu& gpu = gpu_of(agent_);
  for (const std::string& name : counters) {
    const auto value = gpu.counters.find(name);
    if (value == gpu.counters.end()) continue;
    for (int n = 0; n < g_instances; ++n) out.push_back({value->second / g_instances});
  }
}

// Fills a map by counter name, summing repeats. A missing counter is simply absent from the map.
void CounterSampler::sample_counters_with_packing(const std::vector<std::string>& counters,
                                                  std::map<std::string, double>& values,
                                                  uint64_t duration_us) {
  begin_sampling(counters, duration_us);
  values.clear();
  const FakeGpu& gpu = gpu_of(agent_);
  for (const std::string& name : counters) {
    const auto value = gpu.counters.find(name);
    if (value != gpu.counters.end()) values[name] += value->second;
  }
}

namespace {

// ---- helpers ----------------------------------------------------------------------------------

const kiv_status_t kNoStatus = static_cast<kiv_status_t>(-1);
// Short names of the profiler fields the cases use most.
const kiv_field_t kOcc = KIV_FI_PROF_OCC_PER_ACTIVE_CU;
const kiv_field_t kActive = KIV_FI_PROF_ACTIVE_CYCLES;
const kiv_field_t kElapsed = KIV_FI_PROF_ELAPSED_CYCLES;
const kiv_field_t kOccElapsed = KIV_FI_PROF_OCC_ELAPSED;
const kiv_field_t kFp16 = KIV_FI_PROF_EVAL_FLOPS_16_PERCENT;
const kiv_field_t kFp32 = KIV_FI_PROF_EVAL_FLOPS_32_PERCENT;
const kiv_field_t kFp64 = KIV_FI_PROF_EVAL_FLOPS_64_PERCENT;
const kiv_field_t kFlops32 = KIV_FI_PROF_EVAL_FLOPS_32;
const kiv_field_t kSimd = KIV_FI_PROF_SIMD_UTILIZATION;

// Status of the whole call, the field's own status (kNoStatus when the lookup returned none), and
// its double value (NaN when missing).
struct Read {
  kiv_status_t status;
  kiv_status_t field_status;
  double value;
};

// Asks for all fields on one GPU. When the lookup returns fewer entries than fields, the missing
// ones read as kNoStatus and NaN, so a check fails instead of reading past the vectors.
std::vector<Read> bulk_on(KivGavoBase& gavo, uint32_t gpu, const std::vector<kiv_field_t>& fields) {
  std::vector<kiv_gpu_field_t> request;
  for (kiv_field_t field : fields) request.push_back({gpu, field});
  std::vector<kiv_field_value_data> values;
  std::vector<kiv_field_type_t> types;
  std::vector<kiv_status_t> statuses;
  const kiv_status_t status = gavo.gavo_lookup_bulk(request, values, types, statuses);
  std::vector<Read> reads;
  for (size_t i = 0; i < fields.size(); ++i) {
    const bool have = i < values.size() && i < statuses.size();
    reads.push_back({status, have ? statuses[i] : kNoStatus,
                     have ? values[i].dbl : std::numeric_limits<double>::quiet_NaN()});
  }
  return reads;
}

Read bulk_on(KivGavoBase& gavo, uint32_t gpu, kiv_field_t field) {
  return bulk_on(gavo, gpu, std::vector<kiv_field_t>{field}).at(0);
}

// The type is preset to INTEGER so the EXPECT shows that the lookup wrote DOUBLE. A single lookup
// has one status, used for both members of the Read.
Read single_on(KivGavoBase& gavo, uint32_t gpu, kiv_field_t field) {
  kiv_field_value_data data;
  std::memset(&data, 0, sizeof(data));
  kiv_field_type_t type = INTEGER;
  const kiv_status_t status = gavo.gavo_lookup({gpu, field}, &data, &type);
  EXPECT_EQ(type, DOUBLE) << "field " << field;
  return {status, status, data.dbl};
}

// Looks only at the counter names of the latest sampling.
bool sampled(const std::string& name) {
  for (const std::string& s : g_sampled) {
    if (s == name) return true;
  }
  return false;
}

int times_sampled(const std::string& name) {
  int n = 0;
  for (const std::string& s : g_sampled) n += s == name ? 1 : 0;
  return n;
}

// Entity index of the partition-instance GPU built from the given number and 0, through
// kiv_get_entity_index_from_info. The cases show it leading to the same agent as that flat index.
uint32_t partition_entity(uint32_t socket) {
  return kiv_get_entity_index_from_info(
      {socket, 0, KIV_DEVICE_ROLE_PARTITION_INSTANCE, KIV_DEVICE_TYPE_GPU});
}

// gavo_ is built before SetUp resets the fakes. It reads agents only at its first lookup, so it
// sees the fakes the test body sets up.
class GavoFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_fakes(); }

  std::vector<Read> bulk(uint32_t gpu, const std::vector<kiv_field_t>& fields) {
    return bulk_on(gavo_, gpu, fields);
  }
  Read bulk(uint32_t gpu, kiv_field_t field) { return bulk_on(gavo_, gpu, field); }
  Read single(uint32_t gpu, kiv_field_t field) { return single_on(gavo_, gpu, field); }

  KivGavoBase gavo_;
};

// ---- fractions of the peak ----------------------------------------------------------------------

TEST_F(GavoFieldsTest, FlopsPercentsAreTheRatioToThePeak) {
  struct Row {
    const char* name;
    uint32_t simd_per_cu;
    double ops16, ops32, ops64;
    kiv_status_t status;  // of each of the three fields
    double fp16, fp32, fp64;
  };
  // Peaks: 2048 (1024 on a model whose name holds "brixcore") operations of 16 bits and 256 of
  // 32 or 64 bits per cycle, shared by the SIMD units of a compute unit.
  const Row rows[] = {
      {"cadmocore", 4, 384, 48, 16, KIV_ST_OK, 0.75, 0.75, 0.25},
      {"brixcore", 4, 192, 48, 16, KIV_ST_OK, 0.75, 0.75, 0.25},
      {"gfx-brixcore-b", 4, 192, 64, 32, KIV_ST_OK, 0.75, 1.0, 0.5},
      // 256 / 3 is not a whole number: a division in integers gives 85 and another fraction.
      {"cadmocore", 3, 512, 48, 64, KIV_ST_OK, 0.75, 0.5625, 0.75},
      {"brixcore", 3, 256, 1, 0, KIV_ST_OK, 0.75, 3.0 / 256.0, 0.0},
      {"cadmocore", 0, 384, 48, 16, KIV_ST_BAD_PARAMETER, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ", SIMD per CU " + std::to_string(row.simd_per_cu));
    reset_fakes();
    g_gpus[kCadmo].name = row.name;
    g_gpus[kCadmo].simd_per_cu = row.simd_per_cu;
    g_gpus[kCadmo].counters = {{"KIV_OPS_16_PER_SIMDCYCLE", row.ops16},
                               {"KIV_OPS_32_PER_SIMDCYCLE", row.ops32},
                               {"KIV_OPS_64_PER_SIMDCYCLE", row.ops64}};
    KivGavoBase gavo;  // agents are read at start-up: one object per model
    const std::vector<Read> reads = bulk_on(gavo, kCadmo, {kFp16, kFp32, kFp64});
    const double expected[] = {row.fp16, row.fp32, row.fp64};
    const kiv_field_t fields[] = {kFp16, kFp32, kFp64};
    for (size_t i = 0; i < 3; ++i) {
      // The call's status stays OK even in the row whose fields all fail.
      EXPECT_EQ(reads[i].status, KIV_ST_OK) << "field " << fields[i];
      EXPECT_EQ(reads[i].field_status, row.status) << "field " << fields[i];
      const Read one = single_on(gavo, kCadmo, fields[i]);
      EXPECT_EQ(one.status, row.status) << "single, field " << fields[i];
      if (row.status == KIV_ST_OK) {
        EXPECT_DOUBLE_EQ(reads[i].value, expected[i]) << "field " << fields[i];
        EXPECT_DOUBLE_EQ(one.value, expected[i]) << "single, field " << fields[i];
      }
    }
  }
}

// 192 / (1024 / 4) = 0.75, the brix peak at work.
TEST_F(GavoFieldsTest, Fp16PercentUsesTheBrixPeak) {
  // Counters only on the second GPU: the field table keeps every entry whatever a GPU offers.
  g_gpus[kBrix].counters = {{"KIV_OPS_16_PER_SIMDCYCLE", 192}};
  const Read read = bulk(kBrix, kFp16);
  EXPECT_EQ(read.field_status, KIV_ST_OK);
  EXPECT_DOUBLE_EQ(read.value, 0.75);
}

// ---- windows and rates --------------------------------------------------------------------------

TEST_F(GavoFieldsTest, FlopsPercentsDoNotDependOnTheSampleWindow) {
  g_gpus[kCadmo].counters = {
      {"KIV_OPS_32_PER_SIMDCYCLE", 48}, {"TOTAL_32_OPS", 1e9}, {"SIMD_UTILIZATION", 0.5}};
  const std::vector<Read> short_window = bulk(kCadmo, {kFp32, kFlops32});
  EXPECT_EQ(g_duration_us, 100000u);
  // Adding kSimd lengthens this request's window.
  const std::vector<Read> long_window = bulk(kCadmo, {kFp32, kFlops32, kSimd});
  EXPECT_EQ(g_duration_us, 500000u);
  EXPECT_EQ(g_samplings, 2) << "one sampling per request";

  for (const std::vector<Read>* reads : {&short_window, &long_window}) {
    for (const Read& read : *reads) {
      EXPECT_EQ(read.status, KIV_ST_OK);
      EXPECT_EQ(read.field_status, KIV_ST_OK);
    }
  }
  EXPECT_DOUBLE_EQ(short_window[0].value, 0.75);
  EXPECT_DOUBLE_EQ(long_window[0].value, 0.75);
  EXPECT_DOUBLE_EQ(short_window[1].value, 1e9 / 100.0);
  EXPECT_DOUBLE_EQ(long_window[1].value, 1e9 / 500.0);
  EXPECT_DOUBLE_EQ(long_window[2].value, 0.5);
}

// Over the 100 ms window, FETCH_SIZE 300 gives 3, WRITE_SIZE 50 gives 0.5, and TOTAL_16_OPS 7
// gives 0.07. GPU_UTIL 4250 reads 42.5. Waves and stalls come back as sampled.
TEST_F(GavoFieldsTest, RatesAndUtilisationOfTheOtherFields) {
  g_gpus[kCadmo].counters = {{"FETCH_SIZE", 300}, {"WRITE_SIZE", 50},   {"TOTAL_16_OPS", 7},
                             {"TOTAL_64_OPS", 1}, {"GPU_UTIL", 4250},   {"SQ_WAVES", 12},
                             {"CPF_CPF_TCIU_STALL", 2.5}};
  const std::vector<kiv_field_t> fields = {
      KIV_FI_PROF_EVAL_MEM_R_BW, KIV_FI_PROF_EVAL_MEM_W_BW, KIV_FI_PROF_EVAL_FLOPS_16,
      KIV_FI_PROF_EVAL_FLOPS_64, KIV_FI_PROF_GPU_UTIL_PERCENT, KIV_FI_PROF_ACTIVE_WAVES,
      KIV_FI_PROF_CPF_CPF_TCIU_STALL};
  const double expected[] = {3.0, 0.5, 0.07, 0.01, 42.5, 12, 2.5};
  const std::vector<Read> reads = bulk(kCadmo, fields);
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(reads[i].field_status, KIV_ST_OK) << "field " << fields[i];
    EXPECT_DOUBLE_EQ(reads[i].value, expected[i]) << "field " << fields[i];
    // The single lookup reads over the short window as well.
    const Read one = single(kCadmo, fields[i]);
    EXPECT_EQ(one.status, KIV_ST_OK) << "single, field " << fields[i];
    EXPECT_DOUBLE_EQ(one.value, expected[i]) << "single, field " << fields[i];
  }
}

// ---- occupancy over elapsed cycles --------------------------------------------------------------

TEST_F(GavoFieldsTest, OccElapsedSpreadsTheOccupancyOverTheElapsedCycles) {
  // The value is occupancy times active cycles over elapsed cycles: 40 × 3e8 / 6e8 = 20. Zero
  // elapsed cycles, or a missing input, fails the field while the call stays OK.
  struct Row {
    const char* what;
    double occupancy, active, elapsed;
    const char* missing;  // counter the GPU does not offer, or null
    kiv_status_t status;
    double value;
  };
  const Row rows[] = {
      {"busy", 40, 3e8, 6e8, nullptr, KIV_ST_OK, 20.0},
      {"idle", 0, 0, 6e8, nullptr, KIV_ST_OK, 0.0},
      {"no elapsed cycles", 40, 3e8, 0, nullptr, KIV_ST_BAD_PARAMETER, 0},
      {"occupancy missing", 40, 3e8, 6e8, "MeanOccupancyPerActiveCU", KIV_ST_BAD_PARAMETER, 0},
      {"elapsed cycles missing", 40, 3e8, 6e8, "GRBM_COUNT", KIV_ST_BAD_PARAMETER, 0},
  };
  // One object for all rows: the bulk lookups of a started object sample afresh each time.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_gpus[kCadmo].counters = {{"MeanOccupancyPerActiveCU", row.occupancy},
                               {"GRBM_GUI_ACTIVE", row.active},
                               {"GRBM_COUNT", row.elapsed}};
    // Erasing the named counter means the sampler gives it no record.
    if (row.missing != nullptr) g_gpus[kCadmo].counters.erase(row.missing);
    const Read read = bulk(kCadmo, kOccElapsed);
    EXPECT_EQ(read.status, KIV_ST_OK);
    EXPECT_EQ(read.field_status, row.status);
    // Both inputs are asked for even in rows where the GPU lacks them.
    EXPECT_TRUE(sampled("GRBM_COUNT"));
    EXPECT_TRUE(sampled("MeanOccupancyPerActiveCU"));
    if (row.status == KIV_ST_OK) {
      EXPECT_DOUBLE_EQ(read.value, row.value);
    }
  }
}

// Whatever the order of fields in the batch, each input counter is sampled once, in one sampling,
// and both the inputs and the derived field come from it.
TEST_F(GavoFieldsTest, OccElapsedWithItsInputsInTheBatch) {
  g_gpus[kCadmo].counters = {
      {"MeanOccupancyPerActiveCU", 40}, {"GRBM_GUI_ACTIVE", 3e8}, {"GRBM_COUNT", 6e8}};
  const std::map<kiv_field_t, double> expected = {
      {kActive, 3e8}, {kElapsed, 6e8}, {kOcc, 40}, {kOccElapsed, 20}};
  for (const std::vector<kiv_field_t>& order :
       {std::vector<kiv_field_t>{kActive, kElapsed, kOcc, kOccElapsed},
        std::vector<kiv_field_t>{kOccElapsed, kOcc, kElapsed, kActive}}) {
    // Reset per order, so the check below counts this order's samplings only.
    g_samplings = 0;
    const std::vector<Read> reads = bulk(kCadmo, order);
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(reads[i].field_status, KIV_ST_OK) << "field " << order[i];
      EXPECT_DOUBLE_EQ(reads[i].value, expected.at(order[i])) << "field " << order[i];
    }
    EXPECT_EQ(g_samplings, 1);
    for (const char* name : {"MeanOccupancyPerActiveCU", "GRBM_GUI_ACTIVE", "GRBM_COUNT"}) {
      EXPECT_EQ(times_sampled(name), 1) << name << " in order starting " << order[0];
    }
  }
}

// ---- single lookup ------------------------------------------------------------------------------

TEST_F(GavoFieldsTest, SingleLookupDerivesTheSameValues) {
  g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48},
                             {"MeanOccupancyPerActiveCU", 40},
                             {"GRBM_GUI_ACTIVE", 3e8},
                             {"GRBM_COUNT", 6e8},
                             {"SIMD_UTILIZATION", 0.5}};
  // Each counter comes as four records of a quarter. The expected 0.75 holds only if the single
  // lookup sums them: 48 becomes 4 × 12.
  g_instances = 4;  // the single lookup sums a counter's instances

  // The first call on a fresh object starts the runtime and the profiler itself.
  const Read fp32 = single(kCadmo, kFp32);
  EXPECT_EQ(g_inits, 1);
  EXPECT_EQ(fp32.status, KIV_ST_OK);
  EXPECT_DOUBLE_EQ(fp32.value, 0.75);
  EXPECT_EQ(g_duration_us, 100000u);
  EXPECT_DOUBLE_EQ(bulk(kCadmo, kFp32).value, fp32.value);

  g_samplings = 0;
  const Read occ = single(kCadmo, kOccElapsed);
  EXPECT_EQ(occ.status, KIV_ST_OK);
  EXPECT_DOUBLE_EQ(occ.value, 20.0);
  // The single lookup of OCC_ELAPSED reads each of its three inputs in a window of its own.
  EXPECT_EQ(g_samplings, 3) << "one window per counter read";

  const Read simd = single(kCadmo, kSimd);
  EXPECT_EQ(simd.status, KIV_ST_OK);
  EXPECT_DOUBLE_EQ(simd.value, 0.5);
  // SIMD utilisation lengthens the single lookup's window as it does the bulk one's.
  EXPECT_EQ(g_duration_us, 500000u);
  EXPECT_EQ(g_inits, 1) << "started once";
}

// ---- refusals -----------------------------------------------------------------------------------

TEST_F(GavoFieldsTest, UnknownFieldInABatchIsRefusedAlone) {
  g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}, {"TOTAL_32_OPS", 1e9}};
  // The field table runs from 800 to 853, so 799 and 854 are just outside it on either side.
  const kiv_field_t below = static_cast<kiv_field_t>(799);
  const kiv_field_t above = static_cast<kiv_field_t>(854);
  LogCapture log;
  const std::vector<Read> reads = bulk(kCadmo, {kFp32, below, kFlops32, above});
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].status, KIV_ST_OK);
  EXPECT_EQ(reads[0].field_status, KIV_ST_OK);
  EXPECT_DOUBLE_EQ(reads[0].value, 0.75);
  EXPECT_EQ(reads[1].field_status, KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(reads[2].field_status, KIV_ST_OK);
  EXPECT_DOUBLE_EQ(reads[2].value, 1e9 / 100.0);
  EXPECT_EQ(reads[3].field_status, KIV_ST_BAD_PARAMETER);
  // The unknown fields fail alone, with a log line each, while the known ones in the same batch
  // are answered.
  EXPECT_TRUE(log.has_line("Error: Field 799 not found in field_to_metric map."));
  EXPECT_TRUE(log.has_line("Error: Field 854 not found in field_to_metric map."));

  EXPECT_EQ(single(kCadmo, below).status, KIV_ST_BAD_PARAMETER);
  EXPECT_TRUE(log.has_line("Profiler failed!"));

  // A counter the GPU does not offer fails its own field only.
  const std::vector<Read> partly = bulk(kCadmo, {KIV_FI_PROF_SM_ACTIVE, kFp32});
  // SM_ACTIVE needs VALUBusy, which this GPU does not offer, so only that field fails.
  EXPECT_EQ(partly[0].field_status, KIV_ST_BAD_PARAMETER);
  EXPECT_TRUE(log.has_line("Error: Metric VALUBusy not found in sampled values."));
  EXPECT_EQ(partly[1].field_status, KIV_ST_OK);
}

// A counter that the sampler returns no record for fails the single lookup just as it fails the
// bulk one, and the single lookup prints the missing counter's name at level 0. VALUBusy present
// at 0 reads as 0.
TEST_F(GavoFieldsTest, ACounterWithoutRecordsFailsTheSingleLookupAsTheBulk) {
  struct Row {
    const char* what;
    kiv_field_t field;
    const char* missing;  // counter the GPU does not offer, or null
    kiv_status_t status;
    double value;
  };
  // A counter the sampler gives no record of is a failed read, not a reading of zero; a record
  // that reads zero is a reading.
  const Row rows[] = {
      {"a raw counter that reads zero", KIV_FI_PROF_SM_ACTIVE, nullptr, KIV_ST_OK, 0.0},
      {"a raw counter", KIV_FI_PROF_SM_ACTIVE, "VALUBusy", KIV_ST_BAD_PARAMETER, 0},
      {"a rate", kFlops32, "TOTAL_32_OPS", KIV_ST_BAD_PARAMETER, 0},
      {"a fraction of the peak", kFp32, "KIV_OPS_32_PER_SIMDCYCLE", KIV_ST_BAD_PARAMETER, 0},
      {"active cycles of OCC_ELAPSED", kOccElapsed, "GRBM_GUI_ACTIVE", KIV_ST_BAD_PARAMETER, 0},
      {"occupancy of OCC_ELAPSED", kOccElapsed, "MeanOccupancyPerActiveCU", KIV_ST_BAD_PARAMETER,
       0},
      {"elapsed cycles of OCC_ELAPSED", kOccElapsed, "GRBM_COUNT", KIV_ST_BAD_PARAMETER, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_gpus[kCadmo].counters = {{"VALUBusy", 0},
                               {"TOTAL_32_OPS", 1e9},
                               {"KIV_OPS_32_PER_SIMDCYCLE", 48},
                               {"GRBM_GUI_ACTIVE", 3e8},
                               {"MeanOccupancyPerActiveCU", 40},
                               {"GRBM_COUNT", 6e8}};
    if (row.missing != nullptr) g_gpus[kCadmo].counters.erase(row.missing);

    ::testing::internal::CaptureStdout();
    const Read one = single(kCadmo, row.field);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const Read batch = bulk(kCadmo, row.field);

    EXPECT_EQ(batch.field_status, row.status);
    EXPECT_EQ(one.status, row.status) << out;
    if (row.status == KIV_ST_OK) {
      EXPECT_DOUBLE_EQ(batch.value, row.value);
      EXPECT_DOUBLE_EQ(one.value, row.value);
      EXPECT_FALSE(logged_at_level0(out, "not found in sampled values")) << out;
    } else {
      const std::string line =
          std::string("Error: Metric ") + row.missing + " not found in sampled values.";
      EXPECT_TRUE(logged_at_level0(out, line)) << out;
    }
  }
}

// The table lists 54 consecutive ids from 800 to 853. Names come back by counter: OCC_ELAPSED
// reports GRBM_GUI_ACTIVE. An unknown id returns an empty string with a log line, and no runtime
// is started.
TEST_F(GavoFieldsTest, FieldTableListsTheFiftyFourFields) {
  const std::vector<kiv_field_t> ids = gavo_.get_field_ids();
  ASSERT_EQ(ids.size(), 54u);
  for (uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 800 + i);
  EXPECT_STREQ(gavo_.get_field_id_from_name(kActive), "GRBM_GUI_ACTIVE");
  EXPECT_STREQ(gavo_.get_field_id_from_name(kOccElapsed), "GRBM_GUI_ACTIVE");
  EXPECT_STREQ(gavo_.get_field_id_from_name(kSimd), "SIMD_UTILIZATION");
  LogCapture log;
  EXPECT_STREQ(gavo_.get_field_id_from_name(static_cast<kiv_field_t>(900)), "");
  EXPECT_TRUE(log.has_line("Error: Field ID 900 not found in field_to_metric map."));
  EXPECT_EQ(g_inits, 0) << "the table needs no start-up";
}

// A batch is answered from the GPU of its first entry. An entry of another flat GPU is refused,
// while the first GPU's partition entity is accepted. On brix the result is 96 / (256 / 4) = 1.5.
TEST_F(GavoFieldsTest, FieldsOfAnotherGpuAreNotAnsweredFromTheFirst) {
  g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}};
  g_gpus[kBrix].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 96}};
  std::vector<kiv_field_value_data> values;
  std::vector<kiv_field_type_t> types;
  std::vector<kiv_status_t> statuses;
  LogCapture log;
  // The cadmo GPU's partition entity names the same agent as its flat index.
  const kiv_status_t status = gavo_.gavo_lookup_bulk(
      {{kCadmo, kFp32}, {kBrix, kFp32}, {partition_entity(kCadmo), kFp32}}, values, types,
      statuses);
  EXPECT_EQ(status, KIV_ST_OK);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], KIV_ST_OK);
  EXPECT_DOUBLE_EQ(values[0].dbl, 0.75);
  EXPECT_EQ(statuses[1], KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(statuses[2], KIV_ST_OK);
  EXPECT_DOUBLE_EQ(values[2].dbl, 0.75);
  EXPECT_TRUE(log.has_line("Error: Field 816 of gpu_index=1 is not of the request's gpu_index=0"));

  // Led by the brix GPU's partition entity, the request is answered from the brix GPU.
  const Read brix = bulk(partition_entity(kBrix), kFp32);
  EXPECT_EQ(brix.field_status, KIV_ST_OK);
  EXPECT_DOUBLE_EQ(brix.value, 1.5);
  EXPECT_DOUBLE_EQ(single(partition_entity(kBrix), kFp32).value, 1.5);
}

TEST_F(GavoFieldsTest, AGpuWithoutAnAgentIsNotFound) {
  // A third GPU without an agent: it is flat index 2, but the profiler lists no agent for it.
  g_gpus.push_back({"cadmocore", 4, {{"KIV_OPS_32_PER_SIMDCYCLE", 48}}, false});
  g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}};
  LogCapture log;
  std::vector<kiv_field_value_data> values;
  std::vector<kiv_field_type_t> types;
  std::vector<kiv_status_t> statuses;
  // The whole request is refused. Values, types and statuses are still sized to the request, with
  // zero values and refused statuses, and nothing is sampled.
  EXPECT_EQ(gavo_.gavo_lookup_bulk({{2, kFp32}, {2, kFlops32}}, values, types, statuses),
            KIV_ST_BAD_PARAMETER);
  ASSERT_EQ(values.size(), 2u);
  ASSERT_EQ(types.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(values[i].dbl, 0.0);
    EXPECT_EQ(statuses[i], KIV_ST_BAD_PARAMETER) << "no field of a failed request reads as good";
  }
  EXPECT_TRUE(log.has_line("gpu_index=2 not found in entity_to_prof_map"));
  EXPECT_EQ(single(2, kFp32).status, KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(g_samplings, 0);
  EXPECT_EQ(single(kCadmo, kFp32).status, KIV_ST_OK);

  // A GPU whose qef identity cannot be read is left out of the map, the others stay.
  reset_fakes();
  g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}};
  // The brix GPU's qef query fails, so brix is left out of the map and cadmo is still answered.
  g_qef_fail_slot = kBrix;
  KivGavoBase gavo;
  EXPECT_EQ(bulk_on(gavo, kBrix, kFp32).status, KIV_ST_BAD_PARAMETER);
  EXPECT_TRUE(log.has_line("Failed to get QEF info for flat GPU 1 (socket 1, proc 0): 2"));
  const Read cadmo = bulk_on(gavo, kCadmo, kFp32);
  EXPECT_EQ(cadmo.field_status, KIV_ST_OK);
  EXPECT_DOUBLE_EQ(cadmo.value, 0.75);

  // A profiler that lists no agent at all.
  reset_fakes();
  // With no agent listed, both GPUs are refused by either lookup.
  for (FakeGpu& gpu : g_gpus) gpu.has_agent = false;
  KivGavoBase none;
  EXPECT_EQ(bulk_on(none, kCadmo, kFp32).status, KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(single_on(none, kBrix, kFp32).status, KIV_ST_BAD_PARAMETER);
}

// Both rows take away the brix GPU's sampler: a one-entry list ends before agent 1, or agent 1's
// entry is empty. Lookups on brix are refused with a log line and no sampling, and cadmo is still
// answered.
TEST_F(GavoFieldsTest, AnAgentWithoutASamplerIsRefused) {
  struct Row {
    const char* what;
    int listed;
    int null_index;
  };
  // The brix GPU is agent 1: past the end of a one-entry list, or an empty entry.
  const Row rows[] = {{"list shorter than the agents", 1, -1}, {"empty entry", -1, kBrix}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    reset_fakes();
    g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}};
    g_gpus[kBrix].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}};
    g_samplers_listed = row.listed;
    g_null_sampler = row.null_index;
    KivGavoBase gavo;
    LogCapture log;
    const std::vector<Read> reads = bulk_on(gavo, kBrix, {kFp32, kActive});
    for (const Read& read : reads) {
      EXPECT_EQ(read.status, KIV_ST_BAD_PARAMETER);
      EXPECT_EQ(read.field_status, KIV_ST_BAD_PARAMETER);
    }
    EXPECT_EQ(single_on(gavo, kBrix, kFp32).status, KIV_ST_BAD_PARAMETER);
    EXPECT_TRUE(log.has_line("Error: Counter sampler not found for GPU index 1"));
    EXPECT_TRUE(log.has_line("Profiler failed!"));
    EXPECT_EQ(g_samplings, 0);
    EXPECT_DOUBLE_EQ(bulk_on(gavo, kCadmo, kFp32).value, 0.75);
  }
}

// With every sampling throwing, both fields of the request fail and the exception's text is
// logged. The next sampling without a throw works again.
TEST_F(GavoFieldsTest, ASamplerThatThrowsFailsTheRequest) {
  g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}, {"GRBM_GUI_ACTIVE", 3e8}};
  g_throw_from = 1;
  LogCapture log;
  const std::vector<Read> reads = bulk(kCadmo, {kFp32, kActive});
  for (const Read& read : reads) {
    EXPECT_EQ(read.status, KIV_ST_BAD_PARAMETER);
    EXPECT_EQ(read.field_status, KIV_ST_BAD_PARAMETER);
  }
  EXPECT_EQ(single(kCadmo, kFp32).status, KIV_ST_BAD_PARAMETER);
  EXPECT_TRUE(log.has_line("Error while sampling counter values: counter busy"));
  EXPECT_TRUE(log.has_line("Profiler failed!"));

  // The failure belongs to that sampling only.
  g_throw_from = 0;
  EXPECT_DOUBLE_EQ(bulk(kCadmo, kFp32).value, 0.75);
  EXPECT_DOUBLE_EQ(single(kCadmo, kActive).value, 3e8);

  // A single lookup of OCC_ELAPSED whose read of an input fails.
  g_samplings = 0;
  // The first input read of OCC_ELAPSED succeeds and the second throws. The log line names the
  // field whose read failed.
  g_throw_from = 2;
  EXPECT_EQ(single(kCadmo, kOccElapsed).status, KIV_ST_BAD_PARAMETER);
  EXPECT_TRUE(log.has_line("Read of field 813 for OCC_ELAPSED failed!"));
}

// A null output fails the lookup before any sampling. The type is still written as DOUBLE when
// only the data pointer is null.
TEST_F(GavoFieldsTest, MissingOutputsAreBadParameters) {
  g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}};
  kiv_field_value_data data;
  std::memset(&data, 0, sizeof(data));
  kiv_field_type_t type = INTEGER;
  EXPECT_EQ(gavo_.gavo_lookup({kCadmo, kFp32}, &data, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(gavo_.gavo_lookup({kCadmo, kFp32}, nullptr, &type), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(type, DOUBLE);
  EXPECT_EQ(g_samplings, 0);
  EXPECT_EQ(gavo_.gavo_lookup({kCadmo, kFp32}, &data, &type), KIV_ST_OK);
  EXPECT_DOUBLE_EQ(data.dbl, 0.75);
}

// ---- start-up and shut-down ---------------------------------------------------------------------

TEST_F(GavoFieldsTest, ShutsDownOnlyWhatItStarted) {
  struct Row {
    const char* what;
    hsa_status_t init;
    const char* status_text;
    int profiler_call;
    int profiler_status;
    const char* thrown;  // null: the start-up works
    int shutdowns;
  };
  const Row rows[] = {
      {"good start", HSA_STATUS_SUCCESS, "fake", 0, 1, nullptr, 1},
      {"runtime fails", HSA_STATUS_ERROR, "fake", 0, 1, "hsa error code: 4096 fake", 0},
      {"runtime fails without a text", HSA_STATUS_ERROR, nullptr, 0, 1, "hsa error code: 4096 ",
       0},
      {"profiler not initialised", HSA_STATUS_SUCCESS, "fake", 0, 0,
       "Gavoprofiler is not initialized. status: 0", 1},
      {"profiler query fails", HSA_STATUS_SUCCESS, "fake", -1, 0, nullptr, 1},
  };
  for (bool by_bulk : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (by_bulk ? ", bulk lookup" : ", single lookup"));
      reset_fakes();
      g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}};
      g_init_status = row.init;
      g_status_text = row.status_text;
      g_profiler_call = row.profiler_call;
      g_profiler_status = row.profiler_status;
      // Runs each row once through the bulk lookup and once through the single one.
      const auto lookup = [by_bulk](KivGavoBase& gavo) {
        return by_bulk ? bulk_on(gavo, kCadmo, kFp32) : single_on(gavo, kCadmo, kFp32);
      };
      {
        KivGavoBase gavo;
        LogCapture log;
        if (row.thrown != nullptr) {
          try {
            lookup(gavo);
            ADD_FAILURE() << "start-up did not throw";
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), row.thrown);
          }
          // Not tried again: the object answers as having no GPU.
          const Read again = lookup(gavo);
          EXPECT_EQ(again.status, KIV_ST_BAD_PARAMETER);
          EXPECT_TRUE(log.has_line("gpu_index=0 not found in entity_to_prof_map"));
        } else {
          const Read read = lookup(gavo);
          EXPECT_EQ(read.status, KIV_ST_OK);
          EXPECT_DOUBLE_EQ(read.value, 0.75);
          // A second lookup on a started object starts nothing more.
          lookup(gavo);
        }
        EXPECT_EQ(g_inits, 1);
        EXPECT_EQ(g_shutdowns, 0);
      }
      EXPECT_EQ(g_shutdowns, row.shutdowns);
    }
  }

  // An object that was never asked starts nothing and stops nothing.
  reset_fakes();
  { KivGavoBase unused; }
  EXPECT_EQ(g_inits, 0);
  EXPECT_EQ(g_shutdowns, 0);

  // The runtime's calls may throw; a shut-down that does so stays inside the destructor.
  reset_fakes();
  g_gpus[kCadmo].counters = {{"KIV_OPS_32_PER_SIMDCYCLE", 48}};
  // The shut-down exception is caught inside the destructor and logged to stdout at level 0.
  g_shutdown_throws = true;
  ::testing::internal::CaptureStdout();
  {
    KivGavoBase gavo;
    single_on(gavo, kCadmo, kFp32);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_shutdowns, 1);
  EXPECT_TRUE(logged_at_level0(out, "Error: HSA runtime shut-down failed: runtime gone")) << out;
}

}  // namespace
