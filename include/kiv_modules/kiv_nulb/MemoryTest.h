// The maximum-single-allocation check: on each pool of the check's GPU, one allocation just
// above the pool's maximum and, when refused as invalid, one of half that size. No lock of its
// own: it runs on the caller's thread under the module's run lock.
#ifndef KIV_MODULES_KIV_NULB_MEMORYTEST_H_
#define KIV_MODULES_KIV_NULB_MEMORYTEST_H_

#include <cstddef>
#include <cstdint>

#include "kiv_modules/kiv_nulb/TestBase.h"

namespace jov {
namespace kiv {

class MemoryTest : public TestBase {
 public:
  explicit MemoryTest(uint32_t gpu_index);

  hsa_status_t SetUp() override;
  void Run() override;
  void Close() override;
  void DisplayResults() const override;
  void DisplayTestInfo() override;

  // The whole check; throws on failure.
  hsa_status_t MaxSingleAllocationTest();
  // One pool of one agent; returns the first failing status.
  hsa_status_t MaxSingleAllocationTest(hsa_agent_t agent, hsa_jov_memory_pool_t pool);
  // Allocates and frees size bytes; the allocation's status when it fails.
  hsa_status_t TestAllocate(hsa_jov_memory_pool_t pool, size_t size);
};

void PrintMemorySubtestHeader(const char* name);

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIV_NULB_MEMORYTEST_H_
