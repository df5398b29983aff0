// Helpers every diagnostics check uses: failure reporting, environment, alignment, the agent
// and memory-pool iteration callbacks, and the pool property record. No lock: the one state is
// a per-thread slot that carries an iteration callback's exception past the runtime, and
// everything runs on the calling check's thread.
#ifndef KIV_MODULES_KIV_NULB_COMMON_H_
#define KIV_MODULES_KIV_NULB_COMMON_H_

#include <hsa/hsa.h>
#include <hsa/hsa_ext_jov.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace jov {
namespace kiv {

// Marks a check that cannot run on this machine; every other exception is a failure. Reasons
// given apart (why what the check needs was refused) follow the message in brackets in what(),
// and can be had on their own, so that a report naming many skips can say them once.
class SkipException : public std::exception {
 public:
  explicit SkipException(const char* msg) : SkipException(std::string(msg), std::string()) {}
  SkipException(const std::string& msg, const std::string& reasons)
      : _msg(reasons.empty() ? msg : msg + " (" + reasons + ")"), brief_(msg), reasons_(reasons) {}
  const char* what() const noexcept override { return _msg.c_str(); }
  // The message without the reasons.
  const std::string& brief() const noexcept { return brief_; }
  // Empty when none were given apart.
  const std::string& reasons() const noexcept { return reasons_; }

 private:
  std::string _msg;
  std::string brief_;
  std::string reasons_;
};

// Throws std::runtime_error "<msg> hsa error code: <err>[ <runtime text>]" unless err is 0.
void throw_if_error(hsa_status_t err, const std::string& msg);
// Always throws SkipException(msg, reasons).
[[noreturn]] void throw_if_skip(const std::string& msg, const std::string& reasons = std::string());

// Sets (replaces) an environment variable; throws when that fails.
void SetEnv(const char* name, const char* value);

intptr_t AlignDown(intptr_t value, size_t alignment);
void* AlignDown(void* value, size_t alignment);
void* AlignUp(void* value, size_t alignment);

// Runs its callable once when it leaves scope, also while an exception passes. A callable that
// throws then ends the process, so callables report failures by status.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

template <typename F>
ScopeExit<F> MakeScopeExit(F f) {
  return ScopeExit<F>(std::move(f));
}

// Names for values the runtime reports; a value outside the table gets "unknown" rather than a
// read past it.
const char* ProfileName(int64_t profile);
const char* PointerTypeName(int64_t type);
const char* DeviceTypeName(int64_t type);

struct pool_info_t {
  uint32_t segment;
  size_t size;
  bool alloc_allowed;
  size_t alloc_granule;
  size_t alloc_alignment;
  bool accessible_by_all;
  uint32_t global_flag;
  uint64_t aggregate_alloc_max;
};

struct agent_pools_t {
  hsa_agent_t agent;
  std::vector<hsa_jov_memory_pool_t> pools;
};

enum pool_prop_t { POOL_PROP_OFF = 0, POOL_PROP_ON = 1, POOL_PROP_DONT_CARE = 2 };

// Iterations over the runtime's agents and an agent's pools. The callbacks below never let an
// exception pass through the runtime: they keep it (per thread), answer HSA_STATUS_ERROR so
// that the runtime ends the iteration, and these throw it again once the runtime has returned.
// A callback handed to the runtime directly reports such a failure by that status alone.
hsa_status_t IterateAgents(hsa_status_t (*callback)(hsa_agent_t, void*), void* data);
hsa_status_t IteratePools(hsa_agent_t agent,
                          hsa_status_t (*callback)(hsa_jov_memory_pool_t, void*), void* data);

// Agent iteration callbacks. data points at an hsa_agent_t (Find*) or a
// std::vector<hsa_agent_t> (Iterate*).
hsa_status_t FindAgent(hsa_agent_t agent, void* data, hsa_device_type_t type);
hsa_status_t FindGPUDevice(hsa_agent_t agent, void* data);
hsa_status_t FindCPUDevice(hsa_agent_t agent, void* data);
hsa_status_t IterateCPUAgents(hsa_agent_t agent, void* data);
hsa_status_t IterateGPUAgents(hsa_agent_t agent, void* data);

// Pool iteration callbacks; data points at an hsa_jov_memory_pool_t.
hsa_status_t FindPool(hsa_jov_memory_pool_t pool, void* data, hsa_jov_segment_t in_segment,
                      pool_prop_t accessible_by_all, pool_prop_t kern_arg, pool_prop_t fine_grain);
hsa_status_t FindStandardPool(hsa_jov_memory_pool_t pool, void* data);
hsa_status_t FindKernArgPool(hsa_jov_memory_pool_t pool, void* data);
hsa_status_t FindGlobalPool(hsa_jov_memory_pool_t pool, void* data);
hsa_status_t FindAPUStandardPool(hsa_jov_memory_pool_t pool, void* data);
hsa_status_t GetGlobalMemoryPool(hsa_jov_memory_pool_t pool, void* data);
hsa_status_t GetKernArgMemoryPool(hsa_jov_memory_pool_t pool, void* data);

hsa_status_t GetAgentPools(std::vector<std::shared_ptr<agent_pools_t>>* agent_pools);

hsa_status_t AcquirePoolInfo(hsa_jov_memory_pool_t pool, pool_info_t* pool_i);
hsa_status_t DumpMemoryPoolInfo(const pool_info_t* pool_i, uint32_t indent);
hsa_status_t DumpPointerInfo(void* ptr);

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIV_NULB_COMMON_H_
