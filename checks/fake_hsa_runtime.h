// An in-process fake of the HSA runtime for check_diag_lifetime: every runtime function the
// diagnostics module calls, defined with C linkage under the runtime's own name, over one state
// record that counts runtime references and live objects. It runs no kernel and never changes a
// signal value unless a case asks for it through a knob.
//
// Defines the runtime's functions (not inline): include it from one source of a program only.
// FakeHsa::mutex guards the whole state; every fake function and fixture helper takes it, and
// no fake function holds it while it calls back into the module.
#ifndef CHECKS_FAKE_HSA_RUNTIME_H_
#define CHECKS_FAKE_HSA_RUNTIME_H_

#include <hsa/hsa.h>
#include <hsa/hsa_ext_jov.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace fake_hsa {

constexpr uint64_t kCpuAgent = 256;
constexpr uint64_t kGpuAgent = 512;
constexpr char kGpuName[] = "gfx-kiv-fake";
constexpr char kCpuName[] = "cpu-kiv-fake";
constexpr uint64_t kCpuKernArgPool = 0x1000;
constexpr uint64_t kCpuPool = 0x2000;
constexpr uint64_t kGpuPool = 0x3000;
constexpr size_t kPoolSize = 1048576;
constexpr size_t kGranule = 4096;
constexpr uint32_t kMaxQueueSize = 128;
constexpr size_t kPacketSize = 64;

struct Buffer {
  size_t size;  // as requested
  uint64_t pool;
};

struct FakeHsa {
  std::mutex mutex;
  int refs = 0;
  int loads = 0;
  int unloads = 0;
  int shut_downs = 0;
  int failing_inits = 0;
  int queue_creates = 0;
  int failing_copies = 0;
  uint64_t next_handle = 1;
  std::map<void*, Buffer> buffers;
  std::map<hsa_queue_t*, uint64_t> queues;
  std::set<uint64_t> signals;
  std::set<uint64_t> failed_signals;
  std::set<uint64_t> executables;
  std::set<uint64_t> readers;
  // Knobs of the fault cases; set-up clears them.
  int throwing_inits = 0;
  bool throwing_queue_destroys = false;
  bool hide_cpu = false;
  bool hide_gpu_pools = false;
  int negative_waits = 0;
  bool gpu_pool_allocatable = false;
  uint64_t alloc_max = kPoolSize;
  std::optional<uint32_t> kernel_subdivision;  // what the dispatched search writes back
  std::vector<size_t> gpu_pool_requests;

  void reset() {
    refs = loads = unloads = shut_downs = failing_inits = queue_creates = failing_copies = 0;
    for (auto& buffer : buffers) free(buffer.first);
    for (auto& queue : queues) {
      free(queue.first->base_address);
      free(queue.first);
    }
    buffers.clear();
    queues.clear();
    signals.clear();
    failed_signals.clear();
    executables.clear();
    readers.clear();
    throwing_inits = 0;
    throwing_queue_destroys = false;
    hide_cpu = hide_gpu_pools = gpu_pool_allocatable = false;
    negative_waits = 0;
    alloc_max = kPoolSize;
    kernel_subdivision.reset();
    gpu_pool_requests.clear();
  }

  // A copy must stay inside the buffers it touches, as far as they are the runtime's.
  bool fits(const void* p, size_t size) const {
    const auto* byte = static_cast<const char*>(p);
    for (const auto& buffer : buffers) {
      const auto* start = static_cast<const char*>(buffer.first);
      if (byte >= start && byte < start + buffer.second.size) {
        return size <= buffer.second.size - static_cast<size_t>(byte - start);
      }
    }
    return true;
  }
};

FakeHsa& fake() {
  static FakeHsa state;
  return state;
}

std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(fake().mutex); }

bool loaded() { return fake().refs > 0; }

template <typename T>
void put(void* value, T v) {
  std::memcpy(value, &v, sizeof(v));
}

}  // namespace fake_hsa

// The fake functions below and the program's cases name the state unqualified.
using namespace fake_hsa;

extern "C" {

hsa_status_t hsa_init() {
  auto lock = hold();
  FakeHsa& f = fake();
  if (f.throwing_inits > 0) {
    --f.throwing_inits;
    throw std::runtime_error("fake hsa_init threw");
  }
  if (f.failing_inits > 0) {
    --f.failing_inits;
    return HSA_STATUS_ERROR_OUT_OF_RESOURCES;
  }
  if (f.refs++ == 0) ++f.loads;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_shut_down() {
  auto lock = hold();
  FakeHsa& f = fake();
  ++f.shut_downs;
  if (!loaded()) return HSA_STATUS_ERROR_NOT_INITIALIZED;
  if (--f.refs == 0) ++f.unloads;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_status_string(hsa_status_t, const char** status_string) {
  *status_string = "fake HSA status";
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_iterate_agents(hsa_status_t (*callback)(hsa_agent_t, void*), void* data) {
  bool hide_cpu;
  {
    auto lock = hold();
    if (!loaded()) return HSA_STATUS_ERROR_NOT_INITIALIZED;
    hide_cpu = fake().hide_cpu;
  }
  if (!hide_cpu) {
    const hsa_status_t status = callback(hsa_agent_t{kCpuAgent}, data);
    if (status != HSA_STATUS_SUCCESS) return status;
  }
  return callback(hsa_agent_t{kGpuAgent}, data);
}

hsa_status_t hsa_agent_get_info(hsa_agent_t agent, hsa_agent_info_t attribute, void* value) {
  const bool gpu = agent.handle == kGpuAgent;
  switch (attribute) {
    case HSA_AGENT_INFO_NAME: {
      char name[64] = {0};
      std::strncpy(name, gpu ? kGpuName : kCpuName, sizeof(name) - 1);
      std::memcpy(value, name, sizeof(name));
      return HSA_STATUS_SUCCESS;
    }
    case HSA_AGENT_INFO_PROFILE:
      put(value, HSA_PROFILE_BASE);
      return HSA_STATUS_SUCCESS;
    case HSA_AGENT_INFO_NODE:
      put<uint32_t>(value, gpu ? 1 : 0);
      return HSA_STATUS_SUCCESS;
    case HSA_AGENT_INFO_DEVICE:
      put(value, gpu ? HSA_DEVICE_TYPE_GPU : HSA_DEVICE_TYPE_CPU);
      return HSA_STATUS_SUCCESS;
  }
  return HSA_STATUS_ERROR_INVALID_ARGUMENT;
}

hsa_status_t hsa_jov_agent_iterate_memory_pools(
    hsa_agent_t agent, hsa_status_t (*callback)(hsa_jov_memory_pool_t, void*), void* data) {
  std::vector<uint64_t> pools;
  {
    auto lock = hold();
    if (agent.handle != kGpuAgent) {
      pools = {kCpuKernArgPool, kCpuPool};
    } else if (!fake().hide_gpu_pools) {
      pools = {kGpuPool};
    }
  }
  for (uint64_t pool : pools) {
    const hsa_status_t status = callback(hsa_jov_memory_pool_t{pool}, data);
    if (status != HSA_STATUS_SUCCESS) return status;
  }
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_jov_memory_pool_get_info(hsa_jov_memory_pool_t pool,
                                          hsa_jov_memory_pool_info_t attribute, void* value) {
  auto lock = hold();
  const FakeHsa& f = fake();
  switch (attribute) {
    case HSA_JOV_MEMORY_POOL_INFO_SEGMENT:
      put(value, HSA_JOV_SEGMENT_GLOBAL);
      return HSA_STATUS_SUCCESS;
    case HSA_JOV_MEMORY_POOL_INFO_GLOBAL_FLAGS:
      put<uint32_t>(value, pool.handle == kCpuKernArgPool ? 3 : pool.handle == kGpuPool ? 4 : 2);
      return HSA_STATUS_SUCCESS;
    case HSA_JOV_MEMORY_POOL_INFO_SIZE:
      put<size_t>(value, kPoolSize);
      return HSA_STATUS_SUCCESS;
    case HSA_JOV_MEMORY_POOL_INFO_ALLOC_MAX_SIZE:
      put<size_t>(value, pool.handle == kGpuPool ? f.alloc_max : kPoolSize);
      return HSA_STATUS_SUCCESS;
    case HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_ALLOWED:
      put<bool>(value, pool.handle != kGpuPool || f.gpu_pool_allocatable);
      return HSA_STATUS_SUCCESS;
    case HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_GRANULE:
    case HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_ALIGNMENT:
      put<size_t>(value, kGranule);
      return HSA_STATUS_SUCCESS;
    case HSA_JOV_MEMORY_POOL_INFO_ACCESSIBLE_BY_ALL:
      put<bool>(value, false);
      return HSA_STATUS_SUCCESS;
  }
  return HSA_STATUS_ERROR_INVALID_ARGUMENT;
}

hsa_status_t hsa_jov_agent_memory_pool_get_info(hsa_agent_t agent, hsa_jov_memory_pool_t pool,
                                                hsa_jov_agent_memory_pool_info_t attribute,
                                                void* value) {
  if (attribute != HSA_JOV_AGENT_MEMORY_POOL_INFO_ACCESS) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
  put(value, agent.handle == kCpuAgent && pool.handle == kGpuPool
                 ? HSA_JOV_MEMORY_POOL_ACCESS_DISALLOWED_BY_DEFAULT
                 : HSA_JOV_MEMORY_POOL_ACCESS_ALLOWED_BY_DEFAULT);
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_jov_memory_pool_allocate(hsa_jov_memory_pool_t pool, size_t size, uint32_t,
                                          void** ptr) {
  auto lock = hold();
  FakeHsa& f = fake();
  if (!loaded()) return HSA_STATUS_ERROR_NOT_INITIALIZED;
  if (pool.handle != kCpuKernArgPool && pool.handle != kCpuPool && pool.handle != kGpuPool) {
    return HSA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  if (pool.handle == kGpuPool) f.gpu_pool_requests.push_back(size);
  if (size == 0 || size > kPoolSize) return HSA_STATUS_ERROR_INVALID_ALLOCATION;
  const size_t rounded = (size + kGranule - 1) / kGranule * kGranule;
  void* block = aligned_alloc(kGranule, rounded);
  std::memset(block, 0, rounded);
  f.buffers[block] = Buffer{size, pool.handle};
  *ptr = block;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_jov_memory_pool_free(void* ptr) {
  auto lock = hold();
  auto found = fake().buffers.find(ptr);
  if (found == fake().buffers.end()) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
  fake().buffers.erase(found);
  free(ptr);
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_memory_free(void* ptr) { return hsa_jov_memory_pool_free(ptr); }

hsa_status_t hsa_jov_agents_allow_access(uint32_t, const hsa_agent_t*, const uint32_t*,
                                         const void*) {
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_memory_copy(void* dst, const void* src, size_t size) {
  {
    auto lock = hold();
    if (!fake().fits(dst, size) || !fake().fits(src, size)) {
      return HSA_STATUS_ERROR_INVALID_ARGUMENT;
    }
  }
  std::memcpy(dst, src, size);
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_jov_memory_async_copy(void* dst, hsa_agent_t, const void* src, hsa_agent_t,
                                       size_t size, uint32_t, const hsa_signal_t*,
                                       hsa_signal_t completion_signal) {
  {
    auto lock = hold();
    FakeHsa& f = fake();
    if (!f.fits(dst, size) || !f.fits(src, size)) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
    if (f.failing_copies > 0) {
      --f.failing_copies;
      f.failed_signals.insert(completion_signal.handle);
      return HSA_STATUS_SUCCESS;
    }
  }
  std::memcpy(dst, src, size);
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_jov_pointer_info(const void*, hsa_jov_pointer_info_t*, void* (*)(size_t),
                                  uint32_t*, hsa_agent_t**) {
  return HSA_STATUS_ERROR;
}

hsa_status_t hsa_signal_create(hsa_signal_value_t, uint32_t, const hsa_agent_t*,
                               hsa_signal_t* signal) {
  auto lock = hold();
  if (!loaded()) return HSA_STATUS_ERROR_NOT_INITIALIZED;
  signal->handle = fake().next_handle++;
  fake().signals.insert(signal->handle);
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_signal_destroy(hsa_signal_t signal) {
  auto lock = hold();
  fake().failed_signals.erase(signal.handle);
  return fake().signals.erase(signal.handle) != 0 ? HSA_STATUS_SUCCESS
                                                  : HSA_STATUS_ERROR_INVALID_SIGNAL;
}

void hsa_signal_store_relaxed(hsa_signal_t, hsa_signal_value_t) {}
void hsa_signal_store_screlease(hsa_signal_t, hsa_signal_value_t) {}

hsa_signal_value_t hsa_signal_wait_scacquire(hsa_signal_t signal, hsa_signal_condition_t,
                                             hsa_signal_value_t, uint64_t, hsa_wait_state_t) {
  auto lock = hold();
  FakeHsa& f = fake();
  if (f.negative_waits > 0) {
    --f.negative_waits;
    return -1;
  }
  return f.failed_signals.count(signal.handle) != 0 ? -1 : 0;
}

hsa_status_t hsa_queue_create(hsa_agent_t agent, uint32_t size, hsa_queue_type32_t,
                              void (*)(hsa_status_t, hsa_queue_t*, void*), void*, uint32_t,
                              uint32_t, hsa_queue_t** queue) {
  auto lock = hold();
  FakeHsa& f = fake();
  if (!loaded()) return HSA_STATUS_ERROR_NOT_INITIALIZED;
  if (size == 0 || size > kMaxQueueSize || agent.handle != kGpuAgent) {
    return HSA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  auto* record = static_cast<hsa_queue_t*>(calloc(1, sizeof(hsa_queue_t)));
  record->base_address = aligned_alloc(kPacketSize, size * kPacketSize);
  std::memset(record->base_address, 0, size * kPacketSize);
  record->size = size;
  record->id = f.next_handle++;
  f.queues[record] = 0;
  ++f.queue_creates;
  *queue = record;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_queue_destroy(hsa_queue_t* queue) {
  auto lock = hold();
  FakeHsa& f = fake();
  if (f.throwing_queue_destroys) throw std::runtime_error("fake hsa_queue_destroy threw");
  if (f.queues.erase(queue) == 0) return HSA_STATUS_ERROR_INVALID_QUEUE;
  free(queue->base_address);
  free(queue);
  return HSA_STATUS_SUCCESS;
}

uint64_t hsa_queue_load_write_index_relaxed(const hsa_queue_t* queue) {
  auto lock = hold();
  return fake().queues.at(const_cast<hsa_queue_t*>(queue));
}

uint64_t hsa_queue_add_write_index_relaxed(const hsa_queue_t* queue, uint64_t value) {
  auto lock = hold();
  uint64_t& index = fake().queues.at(const_cast<hsa_queue_t*>(queue));
  const uint64_t old = index;
  index += value;
  return old;
}

void hsa_queue_store_write_index_relaxed(const hsa_queue_t* queue, uint64_t value) {
  auto lock = hold();
  FakeHsa& f = fake();
  f.queues.at(const_cast<hsa_queue_t*>(queue)) = value;
  // Stands in for a binary-search kernel that answers with a chosen subdivision: the packet
  // is complete (header included) once the producer moves the write index past it.
  if (f.kernel_subdivision && value > 0) {
    const auto* packet = static_cast<const hsa_kernel_dispatch_packet_t*>(queue->base_address) +
                         ((value - 1) & (queue->size - 1));
    uint32_t* output = *static_cast<uint32_t* const*>(packet->kernarg_address);
    output[0] = *f.kernel_subdivision;
    output[3] = 1;
  }
}

hsa_status_t hsa_code_object_reader_create_from_file(hsa_file_t,
                                                     hsa_code_object_reader_t* reader) {
  auto lock = hold();
  reader->handle = fake().next_handle++;
  fake().readers.insert(reader->handle);
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_code_object_reader_destroy(hsa_code_object_reader_t reader) {
  auto lock = hold();
  return fake().readers.erase(reader.handle) != 0 ? HSA_STATUS_SUCCESS
                                                  : HSA_STATUS_ERROR_INVALID_ARGUMENT;
}

hsa_status_t hsa_executable_create_alt(hsa_profile_t, hsa_default_float_rounding_mode_t,
                                       const char*, hsa_executable_t* executable) {
  auto lock = hold();
  executable->handle = fake().next_handle++;
  fake().executables.insert(executable->handle);
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_executable_destroy(hsa_executable_t executable) {
  auto lock = hold();
  return fake().executables.erase(executable.handle) != 0 ? HSA_STATUS_SUCCESS
                                                          : HSA_STATUS_ERROR_INVALID_EXECUTABLE;
}

hsa_status_t hsa_executable_load_agent_code_object(hsa_executable_t, hsa_agent_t,
                                                   hsa_code_object_reader_t, const char*,
                                                   hsa_loaded_code_object_t*) {
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_executable_freeze(hsa_executable_t, const char*) { return HSA_STATUS_SUCCESS; }

hsa_status_t hsa_executable_get_symbol(hsa_executable_t, const char*, const char*, hsa_agent_t,
                                       int32_t, hsa_executable_symbol_t* symbol) {
  symbol->handle = 1;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_executable_symbol_get_info(hsa_executable_symbol_t,
                                            hsa_executable_symbol_info_t attribute, void* value) {
  switch (attribute) {
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_KERNARG_SEGMENT_SIZE:
      put<uint32_t>(value, 80);
      return HSA_STATUS_SUCCESS;
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_KERNARG_SEGMENT_ALIGNMENT:
      put<uint32_t>(value, 16);
      return HSA_STATUS_SUCCESS;
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_GROUP_SEGMENT_SIZE:
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_PRIVATE_SEGMENT_SIZE:
      put<uint32_t>(value, 0);
      return HSA_STATUS_SUCCESS;
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_OBJECT:
      put<uint64_t>(value, 0x1234);
      return HSA_STATUS_SUCCESS;
  }
  return HSA_STATUS_ERROR_INVALID_ARGUMENT;
}

}  // extern "C"

#endif  // CHECKS_FAKE_HSA_RUNTIME_H_
