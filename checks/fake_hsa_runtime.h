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
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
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

constexpr uint64_t kBinarySearchObject = 0x1234;
constexpr uint64_t kReadWriteObject = 0x5678;

struct Buffer {
  size_t size;  // as requested
  uint64_t pool;
  void* block;  // what the fake allocated; the caller's pointer may lie past its start
};

// One packet the fake's packet processor took from a queue when its doorbell rang.
struct Dispatch {
  uint64_t index;  // the write index the doorbell named
  hsa_kernel_dispatch_packet_t packet;
  uint32_t header_word;  // header and setup as one 32-bit word
  size_t kernarg_room;   // bytes of its buffer from the kernel-argument address on
  std::vector<unsigned char> kernargs;  // up to the reported argument size, within the room
};

// What the cases set to make the fake behave otherwise, and what it records for them; the
// fixture's set-up puts all of it back.
struct FakeKnobs {
  // GPU agents the runtime reports: kGpuAgent and the handles right after it.
  uint32_t gpus = 1;
  int throwing_inits = 0;
  bool throwing_queue_destroys = false;
  bool hide_cpu = false;
  bool hide_gpu_pools = false;
  int negative_waits = 0;
  bool gpu_pool_allocatable = false;
  uint64_t alloc_max = kPoolSize;
  std::optional<uint32_t> kernel_subdivision;  // what the dispatched search writes back
  std::vector<size_t> gpu_pool_requests;
  // Kernels do what their code would: gpuReadWrite copies a into c and writes i into b.
  bool run_kernels = false;
  // Every signal's first wait returns before the signal is done (value 1).
  bool early_wakes = false;
  std::set<uint64_t> woken;
  int waits = 0;
  // Coming device-type and pool-flag queries that fail.
  int failing_device_queries = 0;
  int failing_flag_queries = 0;
  // Exceptions that passed through an iteration of the fake's agents or pools.
  int exceptions_through_iterations = 0;
  // Slots another producer reserves before the next write-index addition.
  int foreign_reservations = 0;
  // Kernel-argument pool blocks start this many bytes past a granule boundary.
  size_t kernarg_offset = 0;
  uint32_t kernarg_size = 80;
  uint32_t kernarg_align = 16;
  std::vector<Dispatch> dispatches;
  // Coming dispatched kernels whose completion signal goes negative.
  int failing_kernels = 0;
  // Owner of each file a code-object reader was handed (-1 when its descriptor said nothing).
  std::vector<uid_t> reader_file_owners;
  // Runs once, outside the state lock, when a doorbell rings (before the kernel).
  std::function<void()> on_dispatch;
};

struct FakeHsa : FakeKnobs {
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
  std::map<uint64_t, hsa_queue_t*> doorbells;
  std::set<uint64_t> signals;
  std::set<uint64_t> failed_signals;
  std::set<uint64_t> executables;
  std::set<uint64_t> readers;

  void reset() {
    refs = loads = unloads = shut_downs = failing_inits = queue_creates = failing_copies = 0;
    for (auto& buffer : buffers) free(buffer.second.block);
    for (auto& queue : queues) {
      free(queue.first->base_address);
      free(queue.first);
    }
    buffers.clear();
    queues.clear();
    doorbells.clear();
    signals.clear();
    failed_signals.clear();
    executables.clear();
    readers.clear();
    static_cast<FakeKnobs&>(*this) = FakeKnobs{};
  }

  // The recorded buffer holding p, or none.
  const std::pair<void* const, Buffer>* buffer_of(const void* p) const {
    const auto* byte = static_cast<const char*>(p);
    for (const auto& buffer : buffers) {
      const auto* start = static_cast<const char*>(buffer.first);
      if (byte >= start && byte < start + buffer.second.size) return &buffer;
    }
    return nullptr;
  }

  // Bytes from p to the end of its buffer; the whole address space past p when p is not the
  // runtime's.
  size_t room(const void* p) const {
    const auto* buffer = buffer_of(p);
    if (buffer == nullptr) return SIZE_MAX;
    const auto offset = static_cast<const char*>(p) - static_cast<const char*>(buffer->first);
    return buffer->second.size - static_cast<size_t>(offset);
  }

  // A copy must stay inside the buffers it touches, as far as they are the runtime's.
  bool fits(const void* p, size_t size) const { return size <= room(p); }

  bool is_gpu(uint64_t agent) const { return agent >= kGpuAgent && agent - kGpuAgent < gpus; }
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

namespace fake_hsa {

// Calls an iteration callback as the runtime would. An exception has no business passing through
// the runtime's C frames: it is counted, then let through as before.
template <typename Item>
hsa_status_t call_through_runtime(hsa_status_t (*callback)(Item, void*), Item item, void* data) {
  try {
    return callback(item, data);
  } catch (...) {
    auto lock = hold();
    ++fake().exceptions_through_iterations;
    throw;
  }
}

// The kernels of the two code objects, as far as the host can see them.
void run_kernel(const hsa_kernel_dispatch_packet_t& packet) {
  if (packet.kernel_object == kReadWriteObject) {
    int* const* args = static_cast<int* const*>(packet.kernarg_address);
    for (uint32_t i = 0; i < packet.grid_size_x; ++i) {
      args[2][i] = args[0][i];
      args[1][i] = static_cast<int>(i);
    }
  }
}

// The packet processor: takes the packet the doorbell names, records it and, when asked, runs
// its kernel. The state lock is held only while recording.
void ring(hsa_queue_t* queue, uint64_t index) {
  const auto* slot = static_cast<const hsa_kernel_dispatch_packet_t*>(queue->base_address) +
                     (index & (queue->size - 1));
  std::function<void()> on_dispatch;
  std::optional<uint32_t> subdivision;
  bool run = false;
  {
    auto lock = hold();
    FakeHsa& f = fake();
    Dispatch dispatch{index, *slot, 0, 0, {}};
    std::memcpy(&dispatch.header_word, slot, sizeof(dispatch.header_word));
    if (slot->kernarg_address != nullptr) {
      dispatch.kernarg_room = f.room(slot->kernarg_address);
      const auto* args = static_cast<const unsigned char*>(slot->kernarg_address);
      const size_t copied = std::min<size_t>(f.kernarg_size, dispatch.kernarg_room);
      dispatch.kernargs.assign(args, args + copied);
    }
    f.dispatches.push_back(dispatch);
    if (f.failing_kernels > 0) {
      --f.failing_kernels;
      f.failed_signals.insert(slot->completion_signal.handle);
    }
    std::swap(on_dispatch, f.on_dispatch);
    subdivision = f.kernel_subdivision;
    run = f.run_kernels;
  }
  if (on_dispatch) on_dispatch();
  if (subdivision && slot->kernel_object == kBinarySearchObject) {
    // Stands in for a binary-search kernel that answers with a chosen subdivision.
    uint32_t* output = *static_cast<uint32_t* const*>(slot->kernarg_address);
    output[0] = *subdivision;
    output[3] = 1;
  }
  if (run) run_kernel(*slot);
}

}  // namespace fake_hsa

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
  uint32_t gpus;
  {
    auto lock = hold();
    if (!loaded()) return HSA_STATUS_ERROR_NOT_INITIALIZED;
    hide_cpu = fake().hide_cpu;
    gpus = fake().gpus;
  }
  hsa_status_t status = HSA_STATUS_SUCCESS;
  if (!hide_cpu) {
    status = call_through_runtime(callback, hsa_agent_t{kCpuAgent}, data);
    if (status != HSA_STATUS_SUCCESS) return status;
  }
  for (uint32_t i = 0; i < gpus && status == HSA_STATUS_SUCCESS; ++i) {
    status = call_through_runtime(callback, hsa_agent_t{kGpuAgent + i}, data);
  }
  return status;
}

hsa_status_t hsa_agent_get_info(hsa_agent_t agent, hsa_agent_info_t attribute, void* value) {
  const bool gpu = [&] {
    auto lock = hold();
    return fake().is_gpu(agent.handle);
  }();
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
    case HSA_AGENT_INFO_DEVICE: {
      auto lock = hold();
      if (fake().failing_device_queries > 0) {
        --fake().failing_device_queries;
        return HSA_STATUS_ERROR_INVALID_AGENT;
      }
      put(value, gpu ? HSA_DEVICE_TYPE_GPU : HSA_DEVICE_TYPE_CPU);
      return HSA_STATUS_SUCCESS;
    }
  }
  return HSA_STATUS_ERROR_INVALID_ARGUMENT;
}

hsa_status_t hsa_jov_agent_iterate_memory_pools(
    hsa_agent_t agent, hsa_status_t (*callback)(hsa_jov_memory_pool_t, void*), void* data) {
  std::vector<uint64_t> pools;
  {
    auto lock = hold();
    if (!fake().is_gpu(agent.handle)) {
      pools = {kCpuKernArgPool, kCpuPool};
    } else if (!fake().hide_gpu_pools) {
      pools = {kGpuPool};
    }
  }
  for (uint64_t pool : pools) {
    const hsa_status_t status = call_through_runtime(callback, hsa_jov_memory_pool_t{pool}, data);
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
      if (f.failing_flag_queries > 0) {
        --fake().failing_flag_queries;
        return HSA_STATUS_ERROR_INVALID_REGION;
      }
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
  const bool kernarg = pool.handle == kCpuKernArgPool;
  const size_t offset = kernarg ? f.kernarg_offset : 0;
  const size_t rounded = (offset + size + kGranule - 1) / kGranule * kGranule;
  void* block = aligned_alloc(kGranule, rounded);
  // Kernel-argument memory comes uncleared, so that the code has to clear what a kernel reads.
  std::memset(block, kernarg ? 0xA5 : 0, rounded);
  void* start = static_cast<char*>(block) + offset;
  f.buffers[start] = Buffer{size, pool.handle, block};
  *ptr = start;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_jov_memory_pool_free(void* ptr) {
  auto lock = hold();
  auto found = fake().buffers.find(ptr);
  if (found == fake().buffers.end()) return HSA_STATUS_ERROR_INVALID_ARGUMENT;
  free(found->second.block);
  fake().buffers.erase(found);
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

// A store to a queue's doorbell hands the named packet to the packet processor; other signals
// keep their value.
void hsa_signal_store_relaxed(hsa_signal_t signal, hsa_signal_value_t value) {
  hsa_queue_t* queue = nullptr;
  {
    auto lock = hold();
    const auto found = fake().doorbells.find(signal.handle);
    if (found != fake().doorbells.end()) queue = found->second;
  }
  if (queue != nullptr) ring(queue, static_cast<uint64_t>(value));
}
void hsa_signal_store_screlease(hsa_signal_t, hsa_signal_value_t) {}

hsa_signal_value_t hsa_signal_wait_scacquire(hsa_signal_t signal, hsa_signal_condition_t,
                                             hsa_signal_value_t, uint64_t, hsa_wait_state_t) {
  auto lock = hold();
  FakeHsa& f = fake();
  ++f.waits;
  if (f.early_wakes && f.woken.insert(signal.handle).second) return 1;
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
  if (size == 0 || size > kMaxQueueSize || !f.is_gpu(agent.handle)) {
    return HSA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  auto* record = static_cast<hsa_queue_t*>(calloc(1, sizeof(hsa_queue_t)));
  record->base_address = aligned_alloc(kPacketSize, size * kPacketSize);
  std::memset(record->base_address, 0, size * kPacketSize);
  // Every slot starts invalid, as the packet processor must not take it.
  for (uint32_t i = 0; i < size; ++i) {
    static_cast<hsa_kernel_dispatch_packet_t*>(record->base_address)[i].header =
        HSA_PACKET_TYPE_INVALID;
  }
  record->size = size;
  record->id = f.next_handle++;
  record->doorbell_signal.handle = f.next_handle++;
  f.doorbells[record->doorbell_signal.handle] = record;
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
  f.doorbells.erase(queue->doorbell_signal.handle);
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
  if (fake().foreign_reservations > 0) {
    --fake().foreign_reservations;
    ++index;
  }
  const uint64_t old = index;
  index += value;
  return old;
}

void hsa_queue_store_write_index_relaxed(const hsa_queue_t* queue, uint64_t value) {
  auto lock = hold();
  fake().queues.at(const_cast<hsa_queue_t*>(queue)) = value;
}

hsa_status_t hsa_code_object_reader_create_from_file(hsa_file_t file,
                                                     hsa_code_object_reader_t* reader) {
  struct stat st;
  const uid_t owner = fstat(file, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  auto lock = hold();
  fake().reader_file_owners.push_back(owner);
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

// Symbol 2 is the read-write kernel, 1 any other (the binary search).
hsa_status_t hsa_executable_get_symbol(hsa_executable_t, const char*, const char* symbol_name,
                                       hsa_agent_t, int32_t, hsa_executable_symbol_t* symbol) {
  symbol->handle = std::strcmp(symbol_name, "gpuReadWrite.kd") == 0 ? 2 : 1;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t hsa_executable_symbol_get_info(hsa_executable_symbol_t symbol,
                                            hsa_executable_symbol_info_t attribute, void* value) {
  auto lock = hold();
  switch (attribute) {
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_KERNARG_SEGMENT_SIZE:
      put<uint32_t>(value, fake().kernarg_size);
      return HSA_STATUS_SUCCESS;
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_KERNARG_SEGMENT_ALIGNMENT:
      put<uint32_t>(value, fake().kernarg_align);
      return HSA_STATUS_SUCCESS;
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_GROUP_SEGMENT_SIZE:
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_PRIVATE_SEGMENT_SIZE:
      put<uint32_t>(value, 0);
      return HSA_STATUS_SUCCESS;
    case HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_OBJECT:
      put<uint64_t>(value, symbol.handle == 2 ? kReadWriteObject : kBinarySearchObject);
      return HSA_STATUS_SUCCESS;
  }
  return HSA_STATUS_ERROR_INVALID_ARGUMENT;
}

}  // extern "C"

#endif  // CHECKS_FAKE_HSA_RUNTIME_H_
