/*
 * Provides the shared helpers of the test base: HSA statuses turned into exceptions, names for
 * profiles, pointer types and device types, address alignment, and callbacks for the runtime's
 * agent and memory-pool iterations. Every callback runs its body in guarded, which parks an
 * exception in a thread-local slot and returns an error, so nothing unwinds through the runtime's
 * C frames. IterateAgents and IteratePools clear that slot before the runtime call and rethrow it
 * afterwards, so callbacks should be driven through them for their exceptions to surface. The Find
 * callbacks stop at the first match with HSA_STATUS_INFO_BREAK; the Get, Iterate and collect
 * callbacks return success and visit every item.
 */
#include "kiv_modules/kiv_nulb/common.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

// Indexed by the value given to ProfileName, so the order must follow the enumeration's numeric
// values.
const char* const kProfileNames[] = {"HSA_PROFILE_BASE", "HSA_PROFILE_FULL"};
const char* const kPointerTypeNames[] = {
    "HSA_EXT_POINTER_TYPE_UNKNOWN", "HSA_EXT_POINTER_TYPE_HSA", "HSA_EXT_POINTER_TYPE_LOCKED",
    "HSA_EXT_POINTER_TYPE_GRAPHICS", "HSA_EXT_POINTER_TYPE_IPC"};
// DeviceTypeName gives an empty string, not a message, for a value outside this table.
const char* const kDeviceTypeNames[] = {"CPU", "GPU", "DSP"};

template <size_t N>
const char* name_in(const char* const (&names)[N], int64_t value, const char* unknown) {
  // Both bounds are checked, so a negative value or one at or past N gives the fallback text: with
  // the five pointer-type names, -1 and 5 both give "unknown pointer type".
  return value >= 0 && static_cast<uint64_t>(value) < N ? names[value] : unknown;
}

template <typename T>
hsa_status_t pool_info(hsa_jov_memory_pool_t pool, hsa_jov_memory_pool_info_t attribute, T* out) {
  return hsa_jov_memory_pool_get_info(pool, attribute, out);
}

// Whole kilobytes, truncated: 1536 bytes shows as "1KB" and anything under 1024 as "0KB".
std::string size_kb(uint64_t bytes) { return std::to_string(bytes / 1024) + "KB"; }

// The exception an iteration callback of this thread caught, for its iteration to throw again
// once the runtime has returned: no exception may pass through the runtime's C frames.
thread_local std::exception_ptr iteration_exception;

template <typename Body>
hsa_status_t guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    iteration_exception = std::current_exception();
    return HSA_STATUS_ERROR;
  }
}

void rethrow_iteration_exception() {
  if (!iteration_exception) return;
  // Copied and cleared before the throw, so the slot is empty for the next iteration even though
  // the throw leaves this function.
  std::exception_ptr kept = iteration_exception;
  iteration_exception = nullptr;
  std::rethrow_exception(kept);
}

}  // namespace

hsa_status_t IterateAgents(hsa_status_t (*callback)(hsa_agent_t, void*), void* data) {
  // Cleared first so an exception left by an earlier iteration that bypassed these wrappers is not
  // thrown for this one. Without an exception, INFO_BREAK means a callback found its item and
  // SUCCESS means every agent was visited.
  iteration_exception = nullptr;
  const hsa_status_t status = hsa_iterate_agents(callback, data);
  rethrow_iteration_exception();
  return status;
}

hsa_status_t IteratePools(hsa_agent_t agent,
                          hsa_status_t (*callback)(hsa_jov_memory_pool_t, void*), void* data) {
  // Same clearing and rethrow as for agents, so a pool callback's exception reaches the caller of
  // this wrapper.
  iteration_exception = nullptr;
  const hsa_status_t status = hsa_jov_agent_iterate_memory_pools(agent, callback, data);
  rethrow_iteration_exception();
  return status;
}

void throw_if_error(hsa_status_t err, const std::string& msg) {
  if (err == HSA_STATUS_SUCCESS) return;
  const char* text = nullptr;
  // The return of hsa_status_string is not checked; text stays null when no description comes back
  // and only the number is reported.
  hsa_status_string(err, &text);
  // With an empty msg, as most callers pass, the text starts with a blank before "hsa error
  // code:".
  std::string what = msg + " hsa error code: " + std::to_string(static_cast<int32_t>(err));
  if (text != nullptr) {
    what += ' ';
    what += text;
  }
  throw std::runtime_error(what);
}

void throw_if_skip(const std::string& msg, const std::string& reasons) {
  // Never returns: callers such as OpenCodeObjectOrSkip end their path on this throw.
  throw SkipException(msg, reasons);
}

void SetEnv(const char* name, const char* value) {
  // The last argument 1 replaces a value already set, which the interrupt set-up relies on to
  // force its own value.
  if (setenv(name, value, 1) != 0) {
    KIV_LOG(0, "Set environment variable failed!");
    throw_if_error(HSA_STATUS_ERROR, "Set environment variable failed");
  }
}

intptr_t AlignDown(intptr_t value, size_t alignment) {
  // Needs a power-of-two alignment, whose negation masks off the low bits: 100 with alignment 16
  // gives 96.
  return value & -static_cast<intptr_t>(alignment);
}

void* AlignDown(void* value, size_t alignment) {
  return reinterpret_cast<void*>(AlignDown(reinterpret_cast<intptr_t>(value), alignment));
}

void* AlignUp(void* value, size_t alignment) {
  const intptr_t v = reinterpret_cast<intptr_t>(value);
  // Adds alignment minus one, then rounds down: 100 with 16 gives 115, then 112; an aligned 96
  // stays 96. Kernarg buffers reserve twice the alignment so the moved start stays inside them.
  return reinterpret_cast<void*>(AlignDown(v + static_cast<intptr_t>(alignment) - 1, alignment));
}

const char* ProfileName(int64_t profile) {
  return name_in(kProfileNames, profile, "unknown profile");
}

const char* PointerTypeName(int64_t type) {
  return name_in(kPointerTypeNames, type, "unknown pointer type");
}

const char* DeviceTypeName(int64_t type) { return name_in(kDeviceTypeNames, type, ""); }

hsa_status_t FindAgent(hsa_agent_t agent, void* data, hsa_device_type_t type) {
  return guarded([&] {
    // A null data pointer returns an error status, which ends the iteration at the first agent.
    if (data == nullptr) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
    hsa_device_type_t device_type;
    throw_if_error(hsa_agent_get_info(agent, HSA_AGENT_INFO_DEVICE, &device_type), "");
    // SUCCESS lets the runtime go on to the next agent; only a matching type is written out and
    // stops the walk.
    if (device_type != type) return HSA_STATUS_SUCCESS;
    *static_cast<hsa_agent_t*>(data) = agent;
    return HSA_STATUS_INFO_BREAK;
  });
}

hsa_status_t FindGPUDevice(hsa_agent_t agent, void* data) {
  return FindAgent(agent, data, HSA_DEVICE_TYPE_GPU);
}

hsa_status_t FindCPUDevice(hsa_agent_t agent, void* data) {
  return FindAgent(agent, data, HSA_DEVICE_TYPE_CPU);
}

namespace {

hsa_status_t collect_agent(hsa_agent_t agent, void* data, hsa_device_type_t type) {
  return guarded([&] {
    if (data == nullptr) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
    hsa_device_type_t device_type;
    const hsa_status_t status = hsa_agent_get_info(agent, HSA_AGENT_INFO_DEVICE, &device_type);
    throw_if_error(status, "");
    // Returns the query status, success once past throw_if_error, so the walk continues and data
    // collects every agent of the type, in the runtime's order.
    if (device_type == type) static_cast<std::vector<hsa_agent_t>*>(data)->push_back(agent);
    return status;
  });
}

}  // namespace

hsa_status_t IterateCPUAgents(hsa_agent_t agent, void* data) {
  return collect_agent(agent, data, HSA_DEVICE_TYPE_CPU);
}

hsa_status_t IterateGPUAgents(hsa_agent_t agent, void* data) {
  return collect_agent(agent, data, HSA_DEVICE_TYPE_GPU);
}

hsa_status_t FindPool(hsa_jov_memory_pool_t pool, void* data, hsa_jov_segment_t in_segment,
                      pool_prop_t accessible_by_all, pool_prop_t kern_arg, pool_prop_t fine_grain) {
  // Checks run in a fixed order: segment, kernarg flag, fine grain, then accessibility, which is
  // queried only when the caller cares about it. Any failed test returns SUCCESS so the next pool
  // is tried.
  return guarded([&] {
    if (data == nullptr) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
    hsa_jov_segment_t segment;
    throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_SEGMENT, &segment), "");
    if (segment != in_segment) return HSA_STATUS_SUCCESS;
    uint32_t flags = 0;
    throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_GLOBAL_FLAGS, &flags), "");
    const bool is_kern_arg = (flags & HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_KERNARG_INIT) != 0;
    // POOL_PROP_DONT_CARE passes both tests, so an unconstrained property never rejects a pool.
    if (kern_arg == POOL_PROP_ON && !is_kern_arg) return HSA_STATUS_SUCCESS;
    if (kern_arg == POOL_PROP_OFF && is_kern_arg) return HSA_STATUS_SUCCESS;
    const bool is_fine = (flags & HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_FINE_GRAINED) != 0;
    if (fine_grain == POOL_PROP_ON && !is_fine) return HSA_STATUS_SUCCESS;
    if (fine_grain == POOL_PROP_OFF && is_fine) return HSA_STATUS_SUCCESS;
    if (accessible_by_all != POOL_PROP_DONT_CARE) {
      bool by_all = false;
      throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_ACCESSIBLE_BY_ALL, &by_all), "");
      if (by_all != (accessible_by_all == POOL_PROP_ON)) return HSA_STATUS_SUCCESS;
    }
    *static_cast<hsa_jov_memory_pool_t*>(data) = pool;
    return HSA_STATUS_INFO_BREAK;
  });
}

hsa_status_t FindStandardPool(hsa_jov_memory_pool_t pool, void* data) {
  // The first global pool without the kernarg flag, fine or coarse grained.
  return FindPool(pool, data, HSA_JOV_SEGMENT_GLOBAL, POOL_PROP_DONT_CARE, POOL_PROP_OFF,
                  POOL_PROP_DONT_CARE);
}

hsa_status_t FindKernArgPool(hsa_jov_memory_pool_t pool, void* data) {
  // The first global pool whose flags include KERNARG_INIT.
  return FindPool(pool, data, HSA_JOV_SEGMENT_GLOBAL, POOL_PROP_DONT_CARE, POOL_PROP_ON,
                  POOL_PROP_DONT_CARE);
}

hsa_status_t FindGlobalPool(hsa_jov_memory_pool_t pool, void* data) {
  return FindPool(pool, data, HSA_JOV_SEGMENT_GLOBAL, POOL_PROP_ON, POOL_PROP_OFF,
                  POOL_PROP_DONT_CARE);
}

hsa_status_t FindAPUStandardPool(hsa_jov_memory_pool_t pool, void* data) {
  // Every property is unconstrained, so the first global pool found is taken.
  return FindPool(pool, data, HSA_JOV_SEGMENT_GLOBAL, POOL_PROP_DONT_CARE, POOL_PROP_DONT_CARE,
                  POOL_PROP_DONT_CARE);
}

hsa_status_t GetGlobalMemoryPool(hsa_jov_memory_pool_t pool, void* data) {
  return guarded([&] {
    if (data == nullptr) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
    hsa_jov_segment_t segment;
    const hsa_status_t status = pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_SEGMENT, &segment);
    // Unlike the other callbacks, a failed segment query is returned as the iteration's status
    // rather than thrown.
    if (status != HSA_STATUS_SUCCESS) return status;
    if (segment != HSA_JOV_SEGMENT_GLOBAL) return HSA_STATUS_SUCCESS;
    uint32_t flags = 0;
    throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_GLOBAL_FLAGS, &flags), "");
    if ((flags & (HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_FINE_GRAINED |
                  HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_COARSE_GRAINED)) != 0) {
      *static_cast<hsa_jov_memory_pool_t*>(data) = pool;
    }
    // SUCCESS even after a match, so the walk goes on and the last fine- or coarse-grained global
    // pool visited is the one left in data.
    return HSA_STATUS_SUCCESS;
  });
}

hsa_status_t GetKernArgMemoryPool(hsa_jov_memory_pool_t pool, void* data) {
  return guarded([&] {
    if (data == nullptr) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
    hsa_jov_segment_t segment;
    throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_SEGMENT, &segment), "");
    if (segment != HSA_JOV_SEGMENT_GLOBAL) return HSA_STATUS_SUCCESS;
    uint32_t flags = 0;
    throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_GLOBAL_FLAGS, &flags), "");
    if ((flags & HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_KERNARG_INIT) != 0) {
      *static_cast<hsa_jov_memory_pool_t*>(data) = pool;
    }
    // As in GetGlobalMemoryPool, the last kernarg pool visited wins, not the first.
    return HSA_STATUS_SUCCESS;
  });
}

hsa_status_t GetAgentPools(std::vector<std::shared_ptr<agent_pools_t>>* agent_pools) {
  return IterateAgents(
      [](hsa_agent_t agent, void* data) {
        return guarded([&] {
          auto* list = static_cast<std::vector<std::shared_ptr<agent_pools_t>>*>(data);
          auto entry = std::make_shared<agent_pools_t>();
          entry->agent = agent;
          // An exception from the inner walk is rethrown by IteratePools here, skipping this
          // agent's entry, and guarded keeps it again for the outer IterateAgents to throw.
          const hsa_status_t status = IteratePools(
              agent,
              [](hsa_jov_memory_pool_t pool, void* pools) {
                return guarded([&] {
                  static_cast<std::vector<hsa_jov_memory_pool_t>*>(pools)->push_back(pool);
                  return HSA_STATUS_SUCCESS;
                });
              },
              &entry->pools);
          list->push_back(entry);
          // A non-success status from the inner walk ends the agent walk after this entry has been
          // added.
          return status;
        });
      },
      agent_pools);
}

hsa_status_t AcquirePoolInfo(hsa_jov_memory_pool_t pool, pool_info_t* pool_i) {
  // Any failing query throws, leaving the fields read so far filled and the rest as they were.
  throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_GLOBAL_FLAGS, &pool_i->global_flag), "");
  throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_SEGMENT, &pool_i->segment), "");
  throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_SIZE, &pool_i->size), "");
  throw_if_error(
      pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_ALLOWED, &pool_i->alloc_allowed), "");
  throw_if_error(
      pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_GRANULE, &pool_i->alloc_granule), "");
  throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_ALIGNMENT,
                           &pool_i->alloc_alignment),
                 "");
  throw_if_error(
      pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_ACCESSIBLE_BY_ALL, &pool_i->accessible_by_all), "");
  size_t alloc_max = 0;
  throw_if_error(pool_info(pool, HSA_JOV_MEMORY_POOL_INFO_ALLOC_MAX_SIZE, &alloc_max), "");
  pool_i->aggregate_alloc_max = alloc_max;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t DumpMemoryPoolInfo(const pool_info_t* pool_i, uint32_t indent) {
  const std::string pad(indent, ' ');
  KIV_LOG(2, pad << " Pool Segment:");
  // The heading and the segment value go out as separate log lines; a global segment lists only
  // its set flags among the three named, comma separated.
  switch (pool_i->segment) {
    case HSA_JOV_SEGMENT_GLOBAL: {
      std::string flags;
      const std::pair<uint32_t, const char*> names[] = {
          {HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_KERNARG_INIT, "KERNARG"},
          {HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_FINE_GRAINED, "FINE GRAINED"},
          {HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_COARSE_GRAINED, "COARSE GRAINED"}};
      for (const auto& name : names) {
        if ((pool_i->global_flag & name.first) == 0) continue;
        if (!flags.empty()) flags += ", ";
        flags += name.second;
      }
      KIV_LOG(2, "GLOBAL; FLAGS: " << flags);
      break;
    }
    case HSA_JOV_SEGMENT_READONLY: KIV_LOG(2, "READONLY"); break;
    case HSA_JOV_SEGMENT_PRIVATE: KIV_LOG(2, "PRIVATE"); break;
    case HSA_JOV_SEGMENT_GROUP: KIV_LOG(2, "GROUP"); break;
    default: KIV_LOG(2, "Not Supported"); break;
  }
  KIV_LOG(2, pad << " Pool Size:" << size_kb(pool_i->size));
  KIV_LOG(2, pad << " Pool Allocatable:" << (pool_i->alloc_allowed ? "TRUE" : "FALSE"));
  KIV_LOG(2, pad << " Pool Alloc Granule:" << size_kb(pool_i->alloc_granule));
  KIV_LOG(2, pad << " Pool Alloc Alignment:" << size_kb(pool_i->alloc_alignment));
  KIV_LOG(2, pad << " Pool Accessible by all:" << (pool_i->accessible_by_all ? "TRUE" : "FALSE"));
  KIV_LOG(2, pad << "Pool Aggregate Alloc Size:" << size_kb(pool_i->aggregate_alloc_max));
  return HSA_STATUS_SUCCESS;
}

hsa_status_t DumpPointerInfo(void* ptr) {
  hsa_jov_pointer_info_t info{};
  // Set before the call so the runtime knows how large the structure it fills is.
  info.size = sizeof(info);
  uint32_t count = 0;
  hsa_agent_t* accessible = nullptr;
  // The runtime allocates the accessible-agent array with the malloc passed here; owned then frees
  // it with free on every later exit.
  throw_if_error(hsa_jov_pointer_info(ptr, &info, malloc, &count, &accessible), "");
  std::unique_ptr<hsa_agent_t, decltype(&free)> owned(accessible, &free);
  std::ostringstream out;
  out << "Info for ptr: " << ptr << "\n"
      << "CPU ptr: " << info.host_base_address << "\n"
      << "GPU ptr: " << info.agent_base_address << "\n"
      << "Size: " << info.size_in_bytes << "\n"
      << "Type: " << PointerTypeName(info.type) << "\n"
      << "UsrPtr " << info.user_data << "\n"
      << "Accessible by: ";
  // The null check keeps a non-zero count with no array from being read.
  for (uint32_t i = 0; i < count && accessible != nullptr; ++i) out << accessible[i].handle << " ";
  out << " ;[EOM]\n";
  // Written straight to standard output, not through the logger, so the verbosity levels do not
  // filter it.
  fputs(out.str().c_str(), stdout);
  return HSA_STATUS_SUCCESS;
}

}  // namespace kiv
}  // namespace jov
