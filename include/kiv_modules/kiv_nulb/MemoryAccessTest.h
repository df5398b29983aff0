// The memory-access checks: the CPU writes and reads GPU memory directly, and a GPU kernel reads
// and writes system memory. No lock of its own: it runs on the caller's thread, under the
// module's run lock when the entry points run it; every buffer of a call is that call's own.
#ifndef KIV_MODULES_KIV_NULB_MEMORYACCESSTEST_H_
#define KIV_MODULES_KIV_NULB_MEMORYACCESSTEST_H_

#include <cstddef>
#include <cstdint>

#include "kiv_modules/kiv_nulb/TestBase.h"

namespace jov {
namespace kiv {

class MemoryAccessTest : public TestBase {
 public:
  explicit MemoryAccessTest(uint32_t gpu_index);

  hsa_status_t SetUp() override;
  void Run() override;
  void Close() override;
  void DisplayResults() const override;
  void DisplayTestInfo() override;

  // Whole checks and their one-pool / one-agent parts; failures throw.
  void CPUAccessToGPUMemoryTest();
  void CPUAccessToGPUMemoryTest(hsa_agent_t cpuAgent, hsa_agent_t gpuAgent,
                                hsa_jov_memory_pool_t pool);
  void GPUAccessToCPUMemoryTest();
  void GPUAccessToCPUMemoryTest(hsa_agent_t cpuAgent, hsa_agent_t gpuAgent);

  // Compares what the CPU read back from GPU memory with what it wrote: the first mismatches are
  // printed, then how many more there are, and any mismatch fails the check.
  static void VerifyCpuReadBack(const int* expected, const volatile int* read, size_t count);
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIV_NULB_MEMORYACCESSTEST_H_
