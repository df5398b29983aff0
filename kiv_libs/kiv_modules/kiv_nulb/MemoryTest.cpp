/*
 * Probes the single-allocation limit of each memory pool of one GPU. It requests one granule above
 * the pool's aggregate maximum and, if that is refused as an invalid allocation, half the maximum.
 * Each block is freed right after it is allocated. The public entry point walks only the pools of
 * the agent at gpu_index_ and throws on the first pool whose probe fails. It adds pass text per
 * pool and, at the end, for the GPU.
 */
#include "kiv_modules/kiv_nulb/MemoryTest.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kiv_lib/KivLogger.h"
#include "kiv_modules/kiv_nulb/base_nulb_utils.h"
#include "kiv_modules/kiv_nulb/common.h"

namespace jov {
namespace kiv {

void PrintMemorySubtestHeader(const char* name) {
  KIV_LOG(2, "  *** Memory Subtest: " << name << " ***");
}

MemoryTest::MemoryTest(uint32_t gpu_index) : TestBase(gpu_index) {
  set_num_iteration(10);
  set_title("Max Single Allocation Memory Test");
  set_description(
      "This series of tests check memory allocation limits, extent of GPU access to system "
      "memory and other memory related functionality.");
}

hsa_status_t MemoryTest::SetUp() {
  hsa_status_t status = TestBase::SetUp();
  if (status != HSA_STATUS_SUCCESS) return status;
  status = SetDefaultAgents(this);
  if (status != HSA_STATUS_SUCCESS) return status;
  return SetPoolsTypical(this);
}

void MemoryTest::Run() {
  if (CheckProfile(this)) TestBase::Run();
}

void MemoryTest::Close() { TestBase::Close(); }

void MemoryTest::DisplayResults() const { CheckProfile(this); }

void MemoryTest::DisplayTestInfo() { TestBase::DisplayTestInfo(); }

// Returns the allocation's failure status, or otherwise the status of freeing the block.
hsa_status_t MemoryTest::TestAllocate(hsa_jov_memory_pool_t pool, size_t size) {
  void* p = nullptr;
  const hsa_status_t status = hsa_jov_memory_pool_allocate(pool, size, 0, &p);
  if (status != HSA_STATUS_SUCCESS) return status;
  return hsa_memory_free(p);
}

hsa_status_t MemoryTest::MaxSingleAllocationTest(hsa_agent_t agent, hsa_jov_memory_pool_t pool) {
  char name[64] = {0};
  hsa_status_t status = hsa_agent_get_info(agent, HSA_AGENT_INFO_NAME, name);
  if (status != HSA_STATUS_SUCCESS) return status;
  // Terminates the name even when the agent name fills all 64 bytes.
  name[sizeof(name) - 1] = '\0';
  hsa_device_type_t device_type = HSA_DEVICE_TYPE_CPU;
  status = hsa_agent_get_info(agent, HSA_AGENT_INFO_DEVICE, &device_type);
  if (status != HSA_STATUS_SUCCESS) return status;
  uint32_t node = 0;
  status = hsa_agent_get_info(agent, HSA_AGENT_INFO_NODE, &node);
  if (status != HSA_STATUS_SUCCESS) return status;
  if (verbosity_ != 0) {
    KIV_LOG(2, "  Agent: " << name << " Node " << node << " (" << DeviceTypeName(device_type)
                           << ")");
  }

  pool_info_t info{};
  status = AcquirePoolInfo(pool, &info);
  if (status != HSA_STATUS_SUCCESS) return status;
  if (verbosity_ != 0) DumpMemoryPoolInfo(&info, 2);

  // Example: an aggregate maximum of 8 GiB with 2 MiB granules gives 4096 granules. The first
  // request is 4097 granules. After an invalid-allocation refusal, the second is 2048 granules, or
  // 4 GiB.
  if (info.alloc_allowed && info.alloc_granule != 0 && info.alloc_alignment != 0) {
    const uint64_t granules = info.aggregate_alloc_max / info.alloc_granule;
    // A maximum within one granule of 2^64 leaves no larger size to ask for; a wrapped size
    // would ask for a tiny block instead.
    if (granules < std::numeric_limits<uint64_t>::max() / info.alloc_granule) {
      status = TestAllocate(pool, (granules + 1) * info.alloc_granule);
      if (status == HSA_STATUS_ERROR_INVALID_ALLOCATION) {
        status = TestAllocate(pool, (granules / 2) * info.alloc_granule);
      }
      // Any status from the first request other than invalid allocation is returned unchanged.
      return status;
    }
  }
  // Pools that do not allow allocation, or whose maximum is too close to 2^64, reach this point
  // and count as passed.
  if (verbosity_ != 0) KIV_LOG(2, "  Test not applicable. Skipping.");
  return HSA_STATUS_SUCCESS;
}

hsa_status_t MemoryTest::MaxSingleAllocationTest() {
  PrintMemorySubtestHeader("Maximum Single Allocation in Memory Pools");
  std::vector<std::shared_ptr<agent_pools_t>> agent_pools;
  throw_if_error(GetAgentPools(&agent_pools), "GetAgentPools pool fail.");
  hsa_agent_t gpu;
  throw_if_error(get_agent_by_gpu_index(gpu_index_, &gpu), "Get agent by GPU index fail.");
  for (const auto& entry : agent_pools) {
    // Pools of other agents are ignored. The pool number counts from 1 within this GPU's agent.
    if (entry->agent.handle != gpu.handle) continue;
    int number = 0;
    for (const hsa_jov_memory_pool_t& pool : entry->pools) {
      ++number;
      KIV_LOG(2, "  Pool " << number << ":");
      throw_if_error(MaxSingleAllocationTest(entry->agent, pool), "MaxSingleAllocationTest .");
      per_gpu_info_ += title_ + " Pool " + std::to_string(number) + " test pass. ";
    }
  }
  gpu_info_ += title_ + " for GPU " + std::to_string(gpu_index_) + " Pass. ";
  return HSA_STATUS_SUCCESS;
}

}  // namespace kiv
}  // namespace jov
