/*
 * Checks memory access between the CPU and the GPUs in two ways. In the first, the CPU writes and
 * reads back coarse-grained global GPU memory. In the second, a gpuReadWrite kernel reads system
 * memory and writes to both system and GPU memory, and the CPU then verifies both. The helpers in
 * the unnamed namespace turn each failing HSA status into an exception through throw_if_error, and
 * scope-exit guards free what was allocated while ignoring release errors. The kernel dispatch
 * uses the per-agent queue from AcquireDiagQueue, which fails unless the run has taken the runtime
 * reference. Each public check appends pass text to per_gpu_info_ and gpu_info_ only when it
 * reaches its end.
 */
#include "kiv_modules/kiv_nulb/MemoryAccessTest.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kiv_lib/KivLogger.h"
#include "kiv_modules/kiv_nulb/KivDiagnosticLib.h"
#include "kiv_modules/kiv_nulb/MemoryTest.h"
#include "kiv_modules/kiv_nulb/base_nulb_utils.h"
#include "kiv_modules/kiv_nulb/common.h"

namespace jov {
namespace kiv {

namespace {

// With a 4-byte int, 1024 ints make kBufferBytes 4096. The kernel grid below also has 1024
// work-items, one for each int.
constexpr size_t kMemoryAllocSize = 1024;
constexpr size_t kBufferBytes = kMemoryAllocSize * sizeof(int);
// Caps how many mismatch lines VerifyCpuReadBack prints. Every remaining mismatch is still
// counted.
constexpr size_t kMismatchesShown = 8;
constexpr uint16_t kDispatchHeader =
    (HSA_PACKET_TYPE_KERNEL_DISPATCH << HSA_PACKET_HEADER_TYPE) |
    (1 << HSA_PACKET_HEADER_BARRIER) |
    (HSA_FENCE_SCOPE_SYSTEM << HSA_PACKET_HEADER_SCACQUIRE_FENCE_SCOPE) |
    (HSA_FENCE_SCOPE_SYSTEM << HSA_PACKET_HEADER_SCRELEASE_FENCE_SCOPE);
// Pins the value built from the fields above, so any change to one of them fails at compile time.
static_assert(kDispatchHeader == 0x1502, "GPU-access dispatch header");

// Arguments of the gpuReadWrite kernel, at the start of its argument block.
struct args_t {
  int* a;  // data the GPU reads
  int* b;  // system memory the GPU writes
  int* c;  // GPU memory the GPU writes
  uint64_t pad;
};
// Three 8-byte pointers plus pad make 32 bytes on a 64-bit build, which is the size copied into
// the kernel's argument block.
static_assert(sizeof(args_t) == 32, "gpuReadWrite argument block is 32 bytes");

// Throws when no CPU agent exists, so callers never receive an unset agent.
hsa_agent_t first_cpu_agent() {
  std::vector<hsa_agent_t> cpus;
  throw_if_error(IterateAgents(IterateCPUAgents, &cpus), "");
  if (cpus.empty()) throw_if_error(HSA_STATUS_ERROR, "No CPU agent found.");
  return cpus.front();
}

// The handle stays 0 when no global pool is found. Callers test for that instead of expecting a
// throw.
hsa_jov_memory_pool_t global_pool_of(hsa_agent_t agent) {
  hsa_jov_memory_pool_t pool{0};
  throw_if_error(IteratePools(agent, GetGlobalMemoryPool, &pool), "");
  return pool;
}

// Starts at NEVER_ALLOWED, and the query overwrites it on success.
hsa_jov_memory_pool_access_t access_of(hsa_agent_t agent, hsa_jov_memory_pool_t pool) {
  hsa_jov_memory_pool_access_t access = HSA_JOV_MEMORY_POOL_ACCESS_NEVER_ALLOWED;
  throw_if_error(hsa_jov_agent_memory_pool_get_info(agent, pool,
                                                    HSA_JOV_AGENT_MEMORY_POOL_INFO_ACCESS, &access),
                 "");
  return access;
}

void* allocate(hsa_jov_memory_pool_t pool, size_t size) {
  void* p = nullptr;
  throw_if_error(hsa_jov_memory_pool_allocate(pool, size, 0, &p), "");
  return p;
}

void allow(hsa_agent_t agent, const void* ptr) {
  throw_if_error(hsa_jov_agents_allow_access(1, &agent, nullptr, ptr), "");
}

// Swallows release errors, because a throw from a scope-exit guard during unwinding would end the
// process.
template <typename Release, typename T>
void release_quietly(Release release, T handle) {
  try {
    release(handle);
  } catch (...) {
  }
}

}  // namespace

MemoryAccessTest::MemoryAccessTest(uint32_t gpu_index) : TestBase(gpu_index) {
  set_num_iteration(10);
  set_title("NulB Memory Access Tests");
  set_description(
      "This series of tests check memory allocationon GPU and CPU, i.e. GPU access to system "
      "memory and CPU access to GPU memory.");
}

// Turns a failing status into an exception, so it only ever returns success.
hsa_status_t MemoryAccessTest::SetUp() {
  throw_if_error(TestBase::SetUp(), "");
  throw_if_error(SetDefaultAgents(this), "");
  throw_if_error(SetPoolsTypical(this), "");
  return HSA_STATUS_SUCCESS;
}

// The base run header is logged only when the profile check passes.
void MemoryAccessTest::Run() {
  if (CheckProfile(this)) TestBase::Run();
}

void MemoryAccessTest::Close() { TestBase::Close(); }

void MemoryAccessTest::DisplayResults() const { CheckProfile(this); }

void MemoryAccessTest::DisplayTestInfo() { TestBase::DisplayTestInfo(); }

// Counts every mismatch but prints only the first kMismatchesShown. For example, 20 wrong values
// print 8 lines, then "... and 12 more", then throw with the count 20.
void MemoryAccessTest::VerifyCpuReadBack(const int* expected, const volatile int* read,
                                         size_t count) {
  size_t mismatches = 0;
  for (size_t i = 0; i < count; ++i) {
    const int value = read[i];
    if (value == expected[i]) continue;
    // A pool that reads back wrong holds millions of values: the first few tell the story.
    if (++mismatches <= kMismatchesShown) {
      printf("Values not matching !! sys_data[%d]:%d ,gpu_data[%d]\n", expected[i],
             static_cast<int>(i), value);
    }
  }
  if (mismatches > kMismatchesShown) {
    printf("... and %zu more values not matching\n", mismatches - kMismatchesShown);
  }
  if (mismatches != 0) {
    throw_if_error(HSA_STATUS_ERROR, "CPU read back " + std::to_string(mismatches) +
                                         " wrong values from GPU memory.");
  }
}

void MemoryAccessTest::CPUAccessToGPUMemoryTest(hsa_agent_t cpuAgent, hsa_agent_t /*gpuAgent*/,
                                                hsa_jov_memory_pool_t pool) {
  pool_info_t info{};
  throw_if_error(AcquirePoolInfo(pool, &info), "");
  // Only coarse-grained global pools are exercised. Any other pool returns quietly and counts as
  // passed.
  if (info.segment != HSA_JOV_SEGMENT_GLOBAL ||
      info.global_flag != HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_COARSE_GRAINED) {
    return;
  }
  if (access_of(cpuAgent, pool) == HSA_JOV_MEMORY_POOL_ACCESS_NEVER_ALLOWED) {
    if (verbosity_ != 0) KIV_LOG(2, "Test not applicable as system is not large bar, Skipping.");
    return;
  }
  // A zero granule would divide by zero below, and a zero alignment also makes the pool
  // inapplicable.
  if (!info.alloc_allowed || info.alloc_granule == 0 || info.alloc_alignment == 0) {
    if (verbosity_ != 0) KIV_LOG(2, "Test not applicable. Skipping.");
    return;
  }
  // For a 16 GiB pool with 4 KiB granules, granules is 4194304. buffer_size is then 2097152 bytes
  // and count is 524288 ints, which with 4-byte ints exactly fills buffer_size.
  const size_t granules = info.size / info.alloc_granule;
  const size_t buffer_size = granules / 2;
  const size_t count = granules / 8;
  std::vector<int> sys_data(count);
  for (size_t i = 0; i < count; ++i) sys_data[i] = static_cast<int>(i);

  void* gpu_data = nullptr;
  // Frees gpu_data even when allow, memset or the read-back throws.
  auto free_gpu_data = MakeScopeExit([&] {
    if (gpu_data != nullptr) release_quietly(hsa_jov_memory_pool_free, gpu_data);
  });
  gpu_data = allocate(pool, buffer_size);
  allow(cpuAgent, gpu_data);
  std::memset(gpu_data, 0, buffer_size);

  KIV_LOG(2, "Verify CPU can read & write to GPU memory");
  // Volatile keeps every store and load going to GPU memory, rather than letting the compiler drop
  // or merge them.
  volatile int* gpu_ints = static_cast<volatile int*>(gpu_data);
  for (size_t i = 0; i < count; ++i) gpu_ints[i] = static_cast<int>(i);
  VerifyCpuReadBack(sys_data.data(), gpu_ints, count);
  KIV_LOG(2, "CPU have read & write to GPU memory successfully");
}

void MemoryAccessTest::CPUAccessToGPUMemoryTest() {
  PrintMemorySubtestHeader("CPUAccessToGPUMemoryTest in Memory Pools");
  const hsa_agent_t cpu = first_cpu_agent();
  std::vector<hsa_agent_t> gpus;
  throw_if_error(IterateAgents(IterateGPUAgents, &gpus), "");
  // Walks every GPU agent, not only gpu_index_.
  for (const hsa_agent_t& gpu : gpus) {
    const hsa_jov_memory_pool_t pool = global_pool_of(gpu);
    // Ends the whole check at the first GPU that has no global pool, before the pass text is
    // added.
    if (pool.handle == 0) {
      KIV_LOG(2, "no global mempool in gpu agent");
      return;
    }
    CPUAccessToGPUMemoryTest(cpu, gpu, pool);
  }
  if (verbosity_ != 0) KIV_LOG(2, "subtest Passed");
  per_gpu_info_ += "CPUAccessToGPUMemoryTest Pass.";
  gpu_info_ += "CPUAccessToGPUMemoryTest for GPU " + std::to_string(gpu_index_) + " Pass. ";
}

void MemoryAccessTest::GPUAccessToCPUMemoryTest(hsa_agent_t cpuAgent, hsa_agent_t gpuAgent) {
  const hsa_jov_memory_pool_t gpu_pool = global_pool_of(gpuAgent);
  // Without a global pool there is no GPU memory to have the kernel write into.
  if (gpu_pool.handle == 0) throw_if_skip("no global memory pool on the GPU");
  // Returns without throwing, so the caller still records this check as passed.
  if (access_of(cpuAgent, gpu_pool) == HSA_JOV_MEMORY_POOL_ACCESS_NEVER_ALLOWED) {
    if (verbosity_ != 0) KIV_LOG(2, "Test not applicable as system is not large bar, skipping");
    return;
  }

  int* sys_data = nullptr;
  int* dup_sys_data = nullptr;
  int* cpuResult = nullptr;
  int* gpuResult = nullptr;
  // This call's own: a second check running meanwhile has its own block.
  void* kern_args = nullptr;
  hsa_signal_t signal{0};
  // Every pointer starts as null, so only what was actually allocated is freed. The guard also
  // runs when a later step throws.
  auto release_all = MakeScopeExit([&] {
    for (void* p : {static_cast<void*>(sys_data), static_cast<void*>(dup_sys_data),
                    static_cast<void*>(cpuResult), static_cast<void*>(gpuResult), kern_args}) {
      if (p != nullptr) release_quietly(hsa_memory_free, p);
    }
    if (signal.handle != 0) release_quietly(hsa_signal_destroy, signal);
  });

  hsa_queue_t* queue = nullptr;
  // The queue stays held by the module after this call and is not destroyed here. kiv_diag_destroy
  // releases it.
  throw_if_error(AcquireDiagQueue(gpuAgent, &queue), "");
  const hsa_jov_memory_pool_t cpu_pool = global_pool_of(cpuAgent);
  hsa_jov_memory_pool_t kernarg_pool{0};
  throw_if_error(IteratePools(cpuAgent, GetKernArgMemoryPool, &kernarg_pool), "");

  // dup_sys_data keeps the expected copy of sys_data, which the kernel reads.
  cpuResult = static_cast<int*>(allocate(cpu_pool, kBufferBytes));
  sys_data = static_cast<int*>(allocate(cpu_pool, kBufferBytes));
  dup_sys_data = static_cast<int*>(allocate(cpu_pool, kBufferBytes));
  for (size_t i = 0; i < kMemoryAllocSize; ++i) {
    sys_data[i] = 1;
    dup_sys_data[i] = 1;
  }
  std::memset(cpuResult, 0, kBufferBytes);

  gpuResult = static_cast<int*>(allocate(gpu_pool, kBufferBytes));
  // The CPU needs access to gpuResult for the memset below and the checks after the dispatch.
  allow(cpuAgent, gpuResult);
  std::memset(gpuResult, 0, kBufferBytes);
  // The kernel reads sys_data and writes cpuResult, so the GPU must be given access to them.
  for (const void* p : {static_cast<const void*>(cpuResult), static_cast<const void*>(sys_data),
                        static_cast<const void*>(dup_sys_data)}) {
    allow(gpuAgent, p);
  }

  // Must come before the argument block and the packet, which use kernel_object_, kernarg_size_
  // and kernarg_align_.
  set_kernel_file_name("gpuReadWrite_kernels.hsaco");
  set_kernel_name("gpuReadWrite");
  throw_if_error(LoadKernelFromObjFile(this, &gpuAgent), "");

  // The kernel may read more than its three pointers (hidden arguments): the block is as large
  // as the kernel says, and what this check does not fill is zero.
  args_t args{};
  args.a = sys_data;
  args.b = cpuResult;
  args.c = gpuResult;
  void* const kernarg_address = AllocKernargBlock(kernarg_pool, &args, sizeof(args),
                                                  kernarg_size_, kernarg_align_, &kern_args);
  // The GPU reads this block, so it needs access to it.
  allow(gpuAgent, kern_args);

  // The signal starts at 1, and the dispatch's completion is awaited on it.
  throw_if_error(hsa_signal_create(1, 0, nullptr, &signal), "");

  hsa_kernel_dispatch_packet_t packet{};
  // 1024 work-items in workgroups of 256 make 4 workgroups, one work-item for each int.
  packet.workgroup_size_x = 256;
  packet.workgroup_size_y = 1;
  packet.workgroup_size_z = 1;
  packet.grid_size_x = kMemoryAllocSize;
  packet.grid_size_y = 1;
  packet.grid_size_z = 1;
  packet.private_segment_size = 0;
  packet.group_segment_size = 0;
  packet.kernel_object = kernel_object_;
  packet.kernarg_address = kernarg_address;
  packet.reserved2 = 0;
  packet.completion_signal = signal;
  const hsa_signal_value_t value =
      DispatchAndWait(queue, packet, kDispatchHeader, 1, HSA_WAIT_STATE_ACTIVE);
  // A negative completion value is treated as a failed dispatch.
  if (value < 0) {
    KIV_LOG(0, "Completion signal of the gpuReadWrite kernel went negative: " << value);
    throw_if_error(HSA_STATUS_ERROR, "Completion signal went negative.");
  }
  // Puts the signal back at its starting value after the wait.
  hsa_signal_store_relaxed(signal, 1);

  if (verbosity_ != 0) KIV_LOG(2, "check gpu has read the system memory");
  // Every element of dup_sys_data is 1, so this expects the kernel to have copied what it read
  // into GPU memory.
  for (size_t i = 0; i < kMemoryAllocSize; ++i) {
    if (gpuResult[i] != dup_sys_data[i]) {
      throw_if_error(HSA_STATUS_ERROR, "gpuResult does not match dup_sys_data.");
    }
  }
  if (verbosity_ != 0) KIV_LOG(2, "gpu has read the system memory successfully");
  if (verbosity_ != 0) KIV_LOG(2, "check gpu has written to system memory");
  // Expects each system-memory element to hold its own index as written by the kernel.
  for (size_t i = 0; i < kMemoryAllocSize; ++i) {
    if (cpuResult[i] != static_cast<int>(i)) {
      throw_if_error(HSA_STATUS_ERROR,
                     "The CPU memory size does not match the system memory size.");
    }
  }
  if (verbosity_ != 0) KIV_LOG(2, "gpu has written to system memory successfully");
}

// Only tests the GPU at gpu_index_. get_agent_by_gpu_index throws when that index is out of range.
void MemoryAccessTest::GPUAccessToCPUMemoryTest() {
  PrintMemorySubtestHeader("GPUAccessToCPUMemoryTest in Memory Pools");
  const hsa_agent_t cpu = first_cpu_agent();
  hsa_agent_t gpu;
  throw_if_error(get_agent_by_gpu_index(gpu_index_, &gpu), "Get agent by GPU index fail.");
  GPUAccessToCPUMemoryTest(cpu, gpu);
  if (verbosity_ != 0) KIV_LOG(2, "subtest Passed");
  per_gpu_info_ += "GPUAccessToCPUMemoryTest Pass.";
  gpu_info_ += "GPUAccessToCPUMemoryTest for GPU " + std::to_string(gpu_index_) + " Pass. ";
}

}  // namespace kiv
}  // namespace jov
