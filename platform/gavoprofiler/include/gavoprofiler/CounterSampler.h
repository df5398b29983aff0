// CounterSampler.h - the counter sampler: one per profiler agent, reads the profiler's hardware
// and derived counters of that agent over a sampling window. A service class whose body lives
// with the profiler; this header is the part the profiler-derived fields call.
//
// Thread safety: get_samplers() returns the process-wide list by reference, and any call of it
// may empty and refill that list, so a caller copies the element it wants (the shared pointer)
// and keeps no reference into the list across another call. One sampler samples for one
// caller at a time.
#ifndef GAVOPROFILER_COUNTERSAMPLER_H_
#define GAVOPROFILER_COUNTERSAMPLER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gavoprofiler/gavoprofiler.h"

class CounterSampler {
 public:
  explicit CounterSampler(gavoprofiler_agent_id_t agent);
  ~CounterSampler();
  CounterSampler(const CounterSampler&) = delete;
  CounterSampler& operator=(const CounterSampler&) = delete;

  // The profiler's agents in a fixed order; the position is the profiler agent index.
  static std::vector<gavoprofiler_agent_v0_t> get_available_agents();

  // One sampler per agent, in agent order; an empty pointer means the agent has no sampler.
  static std::vector<std::shared_ptr<CounterSampler>>& get_samplers();

  // Samples `counters` for `duration_us` and replaces `out` with one record per counter
  // instance. Throws std::exception on failure.
  void sample_counter_values(const std::vector<std::string>& counters,
                             std::vector<gavoprofiler_counter_record_t>& out,
                             uint64_t duration_us);

  // Samples all `counters` in one window; leaves in `values` one sum over the instances per
  // name it could sample (a name it cannot sample is absent). Throws std::exception on failure.
  void sample_counters_with_packing(const std::vector<std::string>& counters,
                                    std::map<std::string, double>& values,
                                    uint64_t duration_us);

 private:
  gavoprofiler_agent_id_t agent_;
};

#endif  // GAVOPROFILER_COUNTERSAMPLER_H_
