// Profiler-derived fields: answers the profiler fields (800 to 853) of a GPU or partition from
// the profiler's counters, sampled through the counter sampler. No lock: the object is used by
// one thread at a time and its caller serialises the calls; only the single lookup's sample
// records are kept per thread.
#ifndef KIV_MODULES_KIVGAVOBASE_H_
#define KIV_MODULES_KIVGAVOBASE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "gavoprofiler/CounterSampler.h"
#include "gavoprofiler/gavoprofiler.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivTelemetryLibInterface.h"

namespace jov {
namespace kiv {

class KivGavoBase {
 public:
  // The sample window in microseconds, and the longer one for any sampling of the SIMD field.
  static constexpr uint64_t collection_duration_us_k = 100000;
  static constexpr uint64_t simd_utilization_duration_us_k = 500000;

  // Takes the field table; starts nothing.
  KivGavoBase();
  // Shuts the runtime down when this object started it; a shut-down that throws is logged.
  ~KivGavoBase();
  KivGavoBase(const KivGavoBase&) = delete;
  KivGavoBase& operator=(const KivGavoBase&) = delete;

  // One field of one GPU or partition entity; the value is in data->dbl and *type is DOUBLE.
  // A counter the sampler gives no record of fails the field with KIV_ST_BAD_PARAMETER, as in
  // the bulk lookup.
  // Starts the runtime and the profiler on first use: a failed start throws std::runtime_error
  // (once; later lookups of that object fail with KIV_ST_BAD_PARAMETER).
  kiv_status_t gavo_lookup(kiv_gpu_field_t gpu_field, kiv_field_value_data* data,
                           kiv_field_type_t* type);

  // Many fields of the first entry's GPU in one sampling. The outputs get one element per field
  // in input order, with each field's own outcome in `statuses`; a field of another GPU gets
  // KIV_ST_BAD_PARAMETER. The call fails as a whole only when the GPU has no profiler agent,
  // the agent no sampler, or the sampling failed. Start-up as for gavo_lookup.
  kiv_status_t gavo_lookup_bulk(const std::vector<kiv_gpu_field_t>& fields,
                                std::vector<kiv_field_value_data>& values,
                                std::vector<kiv_field_type_t>& types,
                                std::vector<kiv_status_t>& statuses);

  // The fields this object answers, ascending.
  std::vector<kiv_field_t> get_field_ids();
  // The field's counter name, or "" for a field not in the table.
  const char* get_field_id_from_name(kiv_field_t field);

 private:
  void init_gavo_if_not();
  kiv_status_t map_entity_to_profiler();
  // The agent's sampler copied out of the process-wide list, or null when there is none.
  std::shared_ptr<CounterSampler> sampler_at(uint32_t agent_index) const;
  kiv_status_t run_profiler(uint32_t agent_index, kiv_field_t field, double* value);
  kiv_status_t apply_field_transformation(kiv_field_t field, uint32_t agent_index,
                                          double raw_value, double sample_time_ms,
                                          const std::map<std::string, double>& sampled_values,
                                          kiv_field_value_data* output, kiv_field_type_t* type);

  std::vector<gavoprofiler_agent_v0_t> agents;
  std::vector<std::shared_ptr<CounterSampler>> samplers;
  std::map<kiv_field_t, const char*> field_to_metric;
  std::map<uint32_t, uint32_t> entity_to_prof_map;
  bool m_is_initialized = false;
  std::unordered_set<kiv_field_t> eval_fields;
  // Set only by a successful runtime start, so that shut-down undoes only what was done.
  bool runtime_started_ = false;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIVGAVOBASE_H_
