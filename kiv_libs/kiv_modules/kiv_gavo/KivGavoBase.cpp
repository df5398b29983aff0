// Profiler-derived fields: counters sampled through the counter sampler, turned into rates,
// fractions of a model's peak or occupancy figures.
#include "kiv_modules/KivGavoBase.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "hsa/hsa.h"
#include "jovsmi/jovsmi.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/impl/SmiUtils.h"

namespace jov {
namespace kiv {

namespace {

// Field to counter name; 801 and 814 read the same counter.
const std::map<kiv_field_t, const char*> temp_field_map_k = {
    {KIV_FI_PROF_OCCUPANCY_PERCENT, "OccupancyPercent"},
    {KIV_FI_PROF_ACTIVE_CYCLES, "GRBM_GUI_ACTIVE"},
    {KIV_FI_PROF_ACTIVE_WAVES, "SQ_WAVES"},
    {KIV_FI_PROF_ELAPSED_CYCLES, "GRBM_COUNT"},
    {KIV_FI_PROF_TENSOR_ACTIVE_PERCENT, "MfmaUtil"},
    {KIV_FI_PROF_GPU_UTIL_PERCENT, "GPU_UTIL"},
    {KIV_FI_PROF_EVAL_MEM_R_BW, "FETCH_SIZE"},
    {KIV_FI_PROF_EVAL_MEM_W_BW, "WRITE_SIZE"},
    {KIV_FI_PROF_EVAL_FLOPS_16, "TOTAL_16_OPS"},
    {KIV_FI_PROF_EVAL_FLOPS_32, "TOTAL_32_OPS"},
    {KIV_FI_PROF_EVAL_FLOPS_64, "TOTAL_64_OPS"},
    {KIV_FI_PROF_VALU_PIPE_ISSUE_UTIL, "ValuPipeIssueUtil"},
    {KIV_FI_PROF_SM_ACTIVE, "VALUBusy"},
    {KIV_FI_PROF_OCC_PER_ACTIVE_CU, "MeanOccupancyPerActiveCU"},
    {KIV_FI_PROF_OCC_ELAPSED, "GRBM_GUI_ACTIVE"},
    {KIV_FI_PROF_EVAL_FLOPS_16_PERCENT, "KIV_OPS_16_PER_SIMDCYCLE"},
    {KIV_FI_PROF_EVAL_FLOPS_32_PERCENT, "KIV_OPS_32_PER_SIMDCYCLE"},
    {KIV_FI_PROF_EVAL_FLOPS_64_PERCENT, "KIV_OPS_64_PER_SIMDCYCLE"},
    {KIV_FI_PROF_CPC_CPC_STAT_BUSY, "CPC_CPC_STAT_BUSY"},
    {KIV_FI_PROF_CPC_CPC_STAT_IDLE, "CPC_CPC_STAT_IDLE"},
    {KIV_FI_PROF_CPC_CPC_STAT_STALL, "CPC_CPC_STAT_STALL"},
    {KIV_FI_PROF_CPC_CPC_TCIU_BUSY, "CPC_CPC_TCIU_BUSY"},
    {KIV_FI_PROF_CPC_CPC_TCIU_IDLE, "CPC_CPC_TCIU_IDLE"},
    {KIV_FI_PROF_CPC_CPC_UTCL2IU_BUSY, "CPC_CPC_UTCL2IU_BUSY"},
    {KIV_FI_PROF_CPC_CPC_UTCL2IU_IDLE, "CPC_CPC_UTCL2IU_IDLE"},
    {KIV_FI_PROF_CPC_CPC_UTCL2IU_STALL, "CPC_CPC_UTCL2IU_STALL"},
    {KIV_FI_PROF_CPC_ME1_BUSY_FOR_PACKET_DECODE, "CPC_ME1_BUSY_FOR_PACKET_DECODE"},
    {KIV_FI_PROF_CPC_ME1_DC0_SPI_BUSY, "CPC_ME1_DC0_SPI_BUSY"},
    {KIV_FI_PROF_CPC_UTCL1_STALL_ON_TRANSLATION, "CPC_UTCL1_STALL_ON_TRANSLATION"},
    {KIV_FI_PROF_CPC_ALWAYS_COUNT, "CPC_ALWAYS_COUNT"},
    {KIV_FI_PROF_CPC_ADC_VALID_CHUNK_NOT_AVAIL, "CPC_ADC_VALID_CHUNK_NOT_AVAIL"},
    {KIV_FI_PROF_CPC_ADC_DISPATCH_ALLOC_DONE, "CPC_ADC_DISPATCH_ALLOC_DONE"},
    {KIV_FI_PROF_CPC_ADC_VALID_CHUNK_END, "CPC_ADC_VALID_CHUNK_END"},
    {KIV_FI_PROF_CPC_SYNC_FIFO_FULL_LEVEL, "CPC_SYNC_FIFO_FULL_LEVEL"},
    {KIV_FI_PROF_CPC_SYNC_FIFO_FULL, "CPC_SYNC_FIFO_FULL"},
    {KIV_FI_PROF_CPC_GD_BUSY, "CPC_GD_BUSY"},
    {KIV_FI_PROF_CPC_TG_SEND, "CPC_TG_SEND"},
    {KIV_FI_PROF_CPC_WALK_NEXT_CHUNK, "CPC_WALK_NEXT_CHUNK"},
    {KIV_FI_PROF_CPC_STALLED_BY_SE0_SPI, "CPC_STALLED_BY_SE0_SPI"},
    {KIV_FI_PROF_CPC_STALLED_BY_SE1_SPI, "CPC_STALLED_BY_SE1_SPI"},
    {KIV_FI_PROF_CPC_STALLED_BY_SE2_SPI, "CPC_STALLED_BY_SE2_SPI"},
    {KIV_FI_PROF_CPC_STALLED_BY_SE3_SPI, "CPC_STALLED_BY_SE3_SPI"},
    {KIV_FI_PROF_CPC_LTE_ALL, "CPC_LTE_ALL"},
    {KIV_FI_PROF_CPC_SYNC_WRREQ_FIFO_BUSY, "CPC_SYNC_WRREQ_FIFO_BUSY"},
    {KIV_FI_PROF_CPC_CANE_BUSY, "CPC_CANE_BUSY"},
    {KIV_FI_PROF_CPC_CANE_STALL, "CPC_CANE_STALL"},
    {KIV_FI_PROF_CPF_CMP_UTCL1_STALL_ON_TRANSLATION, "CPF_CMP_UTCL1_STALL_ON_TRANSLATION"},
    {KIV_FI_PROF_CPF_CPF_STAT_BUSY, "CPF_CPF_STAT_BUSY"},
    {KIV_FI_PROF_CPF_CPF_STAT_IDLE, "CPF_CPF_STAT_IDLE"},
    {KIV_FI_PROF_CPF_CPF_STAT_STALL, "CPF_CPF_STAT_STALL"},
    {KIV_FI_PROF_CPF_CPF_TCIU_BUSY, "CPF_CPF_TCIU_BUSY"},
    {KIV_FI_PROF_CPF_CPF_TCIU_IDLE, "CPF_CPF_TCIU_IDLE"},
    {KIV_FI_PROF_CPF_CPF_TCIU_STALL, "CPF_CPF_TCIU_STALL"},
    {KIV_FI_PROF_SIMD_UTILIZATION, "SIMD_UTILIZATION"},
};

// The inputs that OCC_ELAPSED spreads its active cycles with, in the order they are read.
const kiv_field_t kOccElapsedInputs[] = {KIV_FI_PROF_OCC_PER_ACTIVE_CU,
                                         KIV_FI_PROF_ELAPSED_CYCLES};

// Picks the sampling window in microseconds: a request that includes SIMD_UTILIZATION is sampled
// over simd_utilization_duration_us_k, and every other request over collection_duration_us_k.
uint64_t window_us(bool simd_sampled) {
  return simd_sampled ? KivGavoBase::simd_utilization_duration_us_k
                      : KivGavoBase::collection_duration_us_k;
}

// A counter that the sampler gave nothing for fails its field: no reading is not a reading of 0.
kiv_status_t metric_not_sampled(const char* name) {
  KIV_LOG(0, "Error: Metric " << name << " not found in sampled values.");
  return KIV_ST_BAD_PARAMETER;
}

// An agent's name, bounded by its buffer even when the producer left it unterminated.
std::string agent_name(const gavoprofiler_agent_v0_t& agent) {
  return std::string(agent.name, strnlen(agent.name, sizeof(agent.name)));
}

}  // namespace

// Each instance copies the static table, so a field can be added to or removed from
// field_to_metric without touching the shared one. eval_fields lists the counters that
// apply_field_transformation turns into per-millisecond rates.
KivGavoBase::KivGavoBase() : field_to_metric(temp_field_map_k.begin(), temp_field_map_k.end()) {
  eval_fields = {KIV_FI_PROF_EVAL_MEM_R_BW, KIV_FI_PROF_EVAL_MEM_W_BW, KIV_FI_PROF_EVAL_FLOPS_16,
                 KIV_FI_PROF_EVAL_FLOPS_32, KIV_FI_PROF_EVAL_FLOPS_64};
  KIV_LOG(2, "Gavoprofiler by default supports " << field_to_metric.size() << " fields");
}

KivGavoBase::~KivGavoBase() {
  // A runtime start that failed holds no reference of ours; shutting down then would drop
  // another holder's.
  if (!runtime_started_) return;
  // The runtime's calls may throw, and nothing may leave a destructor.
  try {
    const hsa_status_t status = hsa_shut_down();
    // NOT_INITIALIZED also counts as down: the runtime is already gone. On any other status both
    // flags stay set.
    if (status == HSA_STATUS_SUCCESS || status == HSA_STATUS_ERROR_NOT_INITIALIZED) {
      runtime_started_ = false;
      m_is_initialized = false;
    }
  } catch (const std::exception& e) {
    KIV_LOG(0, "Error: HSA runtime shut-down failed: " << e.what());
  } catch (...) {
    KIV_LOG(0, "Error: HSA runtime shut-down failed with an unknown exception");
  }
}

// Lazy start-up that both lookups call before reading entity_to_prof_map. The order matters: the
// runtime is started first, then the profiler check, then agents and samplers are fetched, and
// map_entity_to_profiler runs last because it reads agents.
void KivGavoBase::init_gavo_if_not() {
  if (m_is_initialized) return;
  // Set first: a start-up that fails part way is not tried again.
  m_is_initialized = true;

  const hsa_status_t hsa_status = hsa_init();
  if (hsa_status != HSA_STATUS_SUCCESS) {
    const char* text = nullptr;
    // Falls back to an empty text when the runtime cannot describe its own status, so the
    // exception message is always built.
    if (hsa_status_string(hsa_status, &text) != HSA_STATUS_SUCCESS || text == nullptr) text = "";
    throw std::runtime_error("hsa error code: " +
                             std::to_string(static_cast<uint32_t>(hsa_status)) + " " + text);
  }
  runtime_started_ = true;

  int status = 0;
  // Throws only when the query itself returns 0 and reports a status other than 1. A non-zero
  // return from the query lets start-up carry on.
  if (gavoprofiler_is_initialized(&status) == 0 && status != 1) {
    throw std::runtime_error("Gavoprofiler is not initialized. status: " + std::to_string(status));
  }

  agents = CounterSampler::get_available_agents();
  KIV_LOG(2, "Agent count: " << agents.size());
  samplers = CounterSampler::get_samplers();
  // Its status is not checked; it returns KIV_ST_OK on every path anyway, and an empty map shows
  // up later as BAD_PARAMETER from the lookups.
  map_entity_to_profiler();
  if (!agents.empty()) {
    KIV_LOG(2, "agent_index[" << 0 << "] location_id[" << agents[0].location_id << "]");
  }
  KIV_LOG(2, "Profiler supports " << field_to_metric.size() << " fields");
}

// Builds entity_to_prof_map by matching each available flat GPU's QEF id against the agents'
// gpu_id. Each match is stored under two keys: the flat index i and the encoded partition-instance
// entity index. emplace never overwrites, so the first mapping for a key wins. A missing GPU table
// leaves the map empty.
kiv_status_t KivGavoBase::map_entity_to_profiler() {
  std::map<uint32_t, uint64_t> agent_gpu_ids;
  // An ordered map of agent index to gpu_id, so the match loop below tries agents in index order
  // and binds a GPU to the lowest-indexed agent with that id.
  for (uint32_t a = 0; a < agents.size(); ++a) agent_gpu_ids.emplace(a, agents[a].gpu_id);

  const std::shared_ptr<const GpuHandleTable> table = get_flat_gpu_table();
  if (!table) return KIV_ST_OK;
  for (uint32_t i = 0; i < table->size(); ++i) {
    const GpuHandleEntry& slot = (*table)[i];
    if (!slot.available) continue;
    jovsmi_qef_info_t info;
    std::memset(&info, 0, sizeof(info));
    const jovsmi_status_t status = jovsmi_get_gpu_qef_info(slot.handle, &info);
    if (status != JOVSMI_STATUS_SUCCESS) {
      KIV_LOG(0, "Failed to get QEF info for flat GPU " << i << " (socket " << slot.socket_index
                                                        << ", proc " << slot.proc_index
                                                        << "): " << status);
      continue;
    }
    for (const auto& agent : agent_gpu_ids) {
      if (agent.second != info.qef_id) continue;
      KIV_LOG(2, "Flat[" << i << "] <-> Profiler[" << agent.first << "] = QEF_ID[" << agent.second
                         << "]");
      entity_to_prof_map.emplace(i, agent.first);
      kiv_entity_info_t entity;
      entity.device_index = slot.socket_index;
      entity.instance_index = slot.proc_index;
      entity.entity_role = KIV_DEVICE_ROLE_PARTITION_INSTANCE;
      entity.device_type = KIV_DEVICE_TYPE_GPU;
      // If this encoded index equals a key already present (a flat index, say), emplace keeps the
      // earlier agent.
      entity_to_prof_map.emplace(kiv_get_entity_index_from_info(entity), agent.first);
      break;
    }
  }
  return KIV_ST_OK;
}

std::shared_ptr<CounterSampler> KivGavoBase::sampler_at(uint32_t agent_index) const {
  // Copied out at once: the list may be refilled by the next call that asks for it.
  const std::vector<std::shared_ptr<CounterSampler>>& list = CounterSampler::get_samplers();
  // An index past the list yields null, which callers report as BAD_PARAMETER.
  if (agent_index >= list.size()) return nullptr;
  return list[agent_index];
}

// Samples the single counter behind field on one agent and returns the sum of all records; for
// example, records of 3 and 5 give 8. records is thread_local, so its buffer is reused within a
// thread and never shared across threads.
kiv_status_t KivGavoBase::run_profiler(uint32_t agent_index, kiv_field_t field, double* value) {
  thread_local std::vector<gavoprofiler_counter_record_t> records;

  const std::shared_ptr<CounterSampler> sampler = sampler_at(agent_index);
  if (!sampler) {
    KIV_LOG(0, "Error: Counter sampler not found for GPU index " << agent_index);
    return KIV_ST_BAD_PARAMETER;
  }
  const auto metric = field_to_metric.find(field);
  if (metric == field_to_metric.end()) {
    KIV_LOG(0, "Error: Field " << field << " not found in field_to_metric map.");
    return KIV_ST_BAD_PARAMETER;
  }
  try {
    // Only SIMD_UTILIZATION gets its own window; every other field uses the collection window.
    sampler->sample_counter_values({metric->second}, records,
                                   window_us(field == KIV_FI_PROF_SIMD_UTILIZATION));
  } catch (const std::exception& e) {
    KIV_LOG(0, "Error while sampling counter values: " << e.what());
    return KIV_ST_BAD_PARAMETER;
  }
  if (records.empty()) return metric_not_sampled(metric->second);
  double sum = 0.0;
  for (const gavoprofiler_counter_record_t& record : records) sum += record.counter_value;
  *value = sum;
  return KIV_ST_OK;
}

// Reads one field for one GPU. type is checked and set before start-up, and the entity lookup runs
// before data is checked. The raw counter comes from run_profiler. For OCC_ELAPSED, its two inputs
// are sampled in separate calls, so the three values come from three different windows. The sample
// time passed on is always the collection window in ms; only eval_fields use it, and none of them
// uses the SIMD window.
kiv_status_t KivGavoBase::gavo_lookup(kiv_gpu_field_t gpu_field, kiv_field_value_data* data,
                                      kiv_field_type_t* type) {
  if (type == nullptr) {
    KIV_LOG(0, "Error: No type output for field " << gpu_field.field_id << " of gpu_index="
                                                  << gpu_field.gpu_index);
    return KIV_ST_BAD_PARAMETER;
  }
  *type = DOUBLE;
  init_gavo_if_not();

  const auto entry = entity_to_prof_map.find(gpu_field.gpu_index);
  if (entry == entity_to_prof_map.end()) {
    KIV_LOG(0, "gpu_index=" << gpu_field.gpu_index << " not found in entity_to_prof_map");
    return KIV_ST_BAD_PARAMETER;
  }
  if (data == nullptr) {
    KIV_LOG(0, "Error: No value output for field " << gpu_field.field_id << " of gpu_index="
                                                   << gpu_field.gpu_index);
    return KIV_ST_BAD_PARAMETER;
  }
  const uint32_t agent_index = entry->second;

  double raw = 0.0;
  kiv_status_t status = run_profiler(agent_index, gpu_field.field_id, &raw);
  if (status != KIV_ST_OK) {
    KIV_LOG(0, "Profiler failed!");
    return status;
  }

  std::map<std::string, double> inputs;
  if (gpu_field.field_id == KIV_FI_PROF_OCC_ELAPSED) {
    for (kiv_field_t input : kOccElapsedInputs) {
      double value = 0.0;
      status = run_profiler(agent_index, input, &value);
      if (status != KIV_ST_OK) {
        KIV_LOG(0, "Read of field " << input << " for OCC_ELAPSED failed!");
        return status;
      }
      // Keyed by counter name, because apply_field_transformation finds its inputs through
      // field_to_metric and then by that name.
      inputs[field_to_metric.at(input)] = value;
    }
  }
  return apply_field_transformation(gpu_field.field_id, agent_index, raw,
                                    collection_duration_us_k / 1000.0, inputs, data, type);
}

// Reads many fields of one agent in a single packed sampling, choosing the agent from fields[0].
// An empty request returns OK without starting anything or touching the outputs. Otherwise values,
// types and statuses are resized to match fields. The return value is BAD_PARAMETER only when the
// whole request fails; a per-field failure shows up only in statuses.
kiv_status_t KivGavoBase::gavo_lookup_bulk(const std::vector<kiv_gpu_field_t>& fields,
                                           std::vector<kiv_field_value_data>& values,
                                           std::vector<kiv_field_type_t>& types,
                                           std::vector<kiv_status_t>& statuses) {
  if (fields.empty()) return KIV_ST_OK;
  init_gavo_if_not();
  values.resize(fields.size());
  types.resize(fields.size());
  statuses.resize(fields.size());

  const uint32_t gpu_index = fields[0].gpu_index;
  const auto entry = entity_to_prof_map.find(gpu_index);
  if (entry == entity_to_prof_map.end()) {
    KIV_LOG(0, "gpu_index=" << gpu_index << " not found in entity_to_prof_map");
    statuses.assign(fields.size(), KIV_ST_BAD_PARAMETER);
    return KIV_ST_BAD_PARAMETER;
  }
  const uint32_t agent_index = entry->second;

  std::vector<std::string> counters;
  // Keeps counter names unique, in first-seen order. ACTIVE_CYCLES and OCC_ELAPSED both map to
  // GRBM_GUI_ACTIVE, so that counter is requested once.
  const auto add_counter = [&counters](const std::string& name) {
    for (const std::string& known : counters) {
      if (known == name) return;
    }
    counters.push_back(name);
  };
  bool simd_sampled = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const kiv_field_t field = fields[i].field_id;
    types[i] = DOUBLE;
    statuses[i] = KIV_ST_OK;
    // One sampling serves one agent; a field of any other GPU would get this agent's value.
    if (fields[i].gpu_index != gpu_index) {
      const auto other = entity_to_prof_map.find(fields[i].gpu_index);
      // A different gpu_index is still accepted when it maps to the same agent, as a flat index
      // and its encoded entity index do.
      if (other == entity_to_prof_map.end() || other->second != agent_index) {
        KIV_LOG(0, "Error: Field " << field << " of gpu_index=" << fields[i].gpu_index
                                   << " is not of the request's gpu_index=" << gpu_index);
        statuses[i] = KIV_ST_BAD_PARAMETER;
        continue;
      }
    }
    const auto metric = field_to_metric.find(field);
    if (metric == field_to_metric.end()) {
      KIV_LOG(0, "Error: Field " << field << " not found in field_to_metric map.");
      statuses[i] = KIV_ST_BAD_PARAMETER;
      continue;
    }
    add_counter(metric->second);
    // OCC_ELAPSED's inputs join the same sampling, so its three values share one window, unlike in
    // gavo_lookup.
    if (field == KIV_FI_PROF_OCC_ELAPSED) {
      for (kiv_field_t input : kOccElapsedInputs) {
        const auto input_metric = field_to_metric.find(input);
        if (input_metric != field_to_metric.end()) add_counter(input_metric->second);
      }
    }
    // One SIMD field switches the whole batch to the SIMD window, and rate fields in that batch
    // divide by it too.
    if (field == KIV_FI_PROF_SIMD_UTILIZATION) simd_sampled = true;
  }

  const std::shared_ptr<CounterSampler> sampler = sampler_at(agent_index);
  if (!sampler) {
    KIV_LOG(0, "Error: Counter sampler not found for GPU index " << agent_index);
    statuses.assign(fields.size(), KIV_ST_BAD_PARAMETER);
    return KIV_ST_BAD_PARAMETER;
  }

  const uint64_t window = window_us(simd_sampled);
  // The window converted to ms for rate fields: a 100000 µs window gives 100, so a FETCH_SIZE of
  // 5000 becomes 50 per ms.
  const double sample_time_ms = window / 1000.0;
  std::map<std::string, double> sampled;
  // When every field already failed, nothing is sampled, and the loop below skips them all.
  if (!counters.empty()) {
    try {
      sampler->sample_counters_with_packing(counters, sampled, window);
    } catch (const std::exception& e) {
      KIV_LOG(0, "Error while sampling counter values: " << e.what());
      statuses.assign(fields.size(), KIV_ST_BAD_PARAMETER);
      return KIV_ST_BAD_PARAMETER;
    }
  }

  for (size_t i = 0; i < fields.size(); ++i) {
    if (statuses[i] != KIV_ST_OK) continue;
    const kiv_field_t field = fields[i].field_id;
    // at() cannot throw here, because only fields found in the map kept KIV_ST_OK in the first
    // loop.
    const char* name = field_to_metric.at(field);
    const auto value = sampled.find(name);
    if (value == sampled.end()) {
      statuses[i] = metric_not_sampled(name);
      continue;
    }
    // The whole sampled map is passed so that OCC_ELAPSED can find its inputs.
    statuses[i] = apply_field_transformation(field, agent_index, value->second, sample_time_ms,
                                             sampled, &values[i], &types[i]);
  }
  return KIV_ST_OK;
}

// Turns one raw counter into a field value and always reports DOUBLE. Rate fields give raw / ms,
// GPU_UTIL gives raw / 100, OCC_ELAPSED gives raw * occupancy / elapsed, the FLOPS percentages
// give raw / (peak / simd_per_cu), and any other field passes raw through. On failure output is
// left unwritten.
kiv_status_t KivGavoBase::apply_field_transformation(
    kiv_field_t field, uint32_t agent_index, double raw_value, double sample_time_ms,
    const std::map<std::string, double>& sampled_values, kiv_field_value_data* output,
    kiv_field_type_t* type) {
  *type = DOUBLE;
  // Looks up an input field's counter name and then its sampled value. It returns false if either
  // step misses, leaving value unchanged.
  const auto sampled = [&](kiv_field_t input, double* value) {
    const auto metric = field_to_metric.find(input);
    if (metric == field_to_metric.end()) return false;
    const auto found = sampled_values.find(metric->second);
    if (found == sampled_values.end()) return false;
    *value = found->second;
    return true;
  };

  // Rate fields are checked before the switch, so none of the cases below can apply to them.
  if (eval_fields.count(field) != 0) {
    if (sample_time_ms == 0.0) {
      KIV_LOG(0, "Error: Sample time is zero. Cannot divide by zero.");
      return KIV_ST_BAD_PARAMETER;
    }
    output->dbl = raw_value / sample_time_ms;
    return KIV_ST_OK;
  }

  switch (field) {
    case KIV_FI_PROF_GPU_UTIL_PERCENT:
      // For example, 4500 becomes 45.
      output->dbl = raw_value / 100.0;
      return KIV_ST_OK;

    case KIV_FI_PROF_OCC_ELAPSED: {
      double occupancy = 0.0;
      double elapsed = 0.0;
      if (!sampled(KIV_FI_PROF_OCC_PER_ACTIVE_CU, &occupancy) ||
          !sampled(KIV_FI_PROF_ELAPSED_CYCLES, &elapsed)) {
        KIV_LOG(0, "Error: An input of field " << field << " was not sampled.");
        return KIV_ST_BAD_PARAMETER;
      }
      if (elapsed == 0.0) {
        KIV_LOG(0, "Error: Elapsed cycles are zero. Cannot divide by zero.");
        return KIV_ST_BAD_PARAMETER;
      }
      // For example, 2000 active cycles times an occupancy of 8, over 4000 elapsed cycles, gives
      // 4.
      output->dbl = raw_value * occupancy / elapsed;
      return KIV_ST_OK;
    }

    case KIV_FI_PROF_EVAL_FLOPS_16_PERCENT:
    case KIV_FI_PROF_EVAL_FLOPS_32_PERCENT:
    case KIV_FI_PROF_EVAL_FLOPS_64_PERCENT: {
      // The bounds check comes before indexing agents, and a zero SIMD count would make the
      // divisor below infinite.
      if (agent_index >= agents.size() || agents[agent_index].simd_per_cu == 0) {
        KIV_LOG(0, "Error: No SIMD count per CU for profiler agent " << agent_index
                                                                     << ". Cannot divide by zero.");
        return KIV_ST_BAD_PARAMETER;
      }
      const gavoprofiler_agent_v0_t& agent = agents[agent_index];
      // The peak is 256 for 32- and 64-bit. For 16-bit it is 1024 when the agent's name contains
      // brixcore and 2048 otherwise. With 4 SIMDs per CU the 64-bit divisor is 64, so a raw value
      // of 32 gives 0.5.
      double peak = 256.0;
      if (field == KIV_FI_PROF_EVAL_FLOPS_16_PERCENT) {
        peak = agent_name(agent).find("brixcore") != std::string::npos ? 1024.0 : 2048.0;
      }
      output->dbl = raw_value / (peak / static_cast<double>(agent.simd_per_cu));
      return KIV_ST_OK;
    }

    default:
      output->dbl = raw_value;
      return KIV_ST_OK;
  }
}

// Returned in ascending field-id order, since field_to_metric is a std::map.
std::vector<kiv_field_t> KivGavoBase::get_field_ids() {
  std::vector<kiv_field_t> ids;
  ids.reserve(field_to_metric.size());
  for (const auto& entry : field_to_metric) ids.push_back(entry.first);
  return ids;
}

// Returns the counter name mapped to field, or an empty string (with a log line) for an unmapped
// field.
const char* KivGavoBase::get_field_id_from_name(kiv_field_t field) {
  const auto metric = field_to_metric.find(field);
  if (metric == field_to_metric.end()) {
    KIV_LOG(0, "Error: Field ID " << field << " not found in field_to_metric map.");
    return "";
  }
  return metric->second;
}

}  // namespace kiv
}  // namespace jov
