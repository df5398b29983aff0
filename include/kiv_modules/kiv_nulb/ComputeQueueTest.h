// The compute-queue check: a binary search dispatched as one kernel on the module's queue of a
// GPU. No lock of its own: it runs on the caller's thread under the module's run lock.
#ifndef KIV_MODULES_KIV_NULB_COMPUTEQUEUETEST_H_
#define KIV_MODULES_KIV_NULB_COMPUTEQUEUETEST_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "kiv_modules/kiv_nulb/TestBase.h"

namespace jov {
namespace kiv {

constexpr uint32_t kBinarySearchLength = 512;
constexpr uint32_t kBinarySearchFindMe = 108;

// The working record of one search; every member is released by CleanUp.
struct BinarySearch {
  uint32_t length;
  uint32_t work_group_size;
  uint32_t work_grid_size;
  uint32_t num_sub_divisions;
  uint32_t find_me;
  uint32_t* input;
  uint32_t* input_arr;
  uint32_t* input_arr_local;
  uint32_t* output;
  void* kern_arg_buffer;
  void* kern_arg_address;
  std::string kernel_file_name;
  std::string kernel_name;
  uint32_t kernarg_size;
  uint32_t kernarg_align;
  hsa_agent_t gpu_dev;
  hsa_agent_t cpu_dev;
  hsa_signal_t signal;
  hsa_queue_t* queue;
  hsa_jov_memory_pool_t cpu_pool;
  hsa_jov_memory_pool_t gpu_pool;
  hsa_jov_memory_pool_t kern_arg_pool;
  hsa_code_object_reader_t code_obj_rdr;
  hsa_executable_t executable;
  uint64_t kernel_object;
  uint32_t group_segment_size;
  uint32_t private_segment_size;
};

class ComputeQueueTest : public TestBase {
 public:
  explicit ComputeQueueTest(uint32_t gpu_index);

  hsa_status_t SetUp() override;
  void Run() override;
  void Close() override;
  void DisplayResults() const override;
  void DisplayTestInfo() override;

  // The whole check; throws on failure (SkipException when the code object is missing).
  hsa_status_t RunBinarySearchTest();

  static void InitializeBinarySearch(BinarySearch* bs);
  // Lowers the work-group size to 64 and sets the subdivision count and grid to match.
  static void ApplyDispatchGeometry(BinarySearch* bs);
  hsa_status_t FindPools(BinarySearch* bs);
  hsa_status_t AllocateAndInitBuffers(BinarySearch* bs);
  // Reads the descriptor OpenCodeObjectOrSkip opened; no usable file throws SkipException.
  hsa_status_t LoadKernelFromObjFile(BinarySearch* bs);
  hsa_status_t Run(BinarySearch* bs);
  // The argument block holds the larger of arg_size and the kernel's reported argument size,
  // cleared, with args at its start (AllocKernargBlock).
  hsa_status_t AllocAndSetKernArgs(BinarySearch* bs, void* args, size_t arg_size,
                                   void** aql_buf_ptr);
  void PopulateAQLPacket(const BinarySearch* bs, hsa_kernel_dispatch_packet_t* aql);
  void WriteAQLToQueue(const hsa_kernel_dispatch_packet_t* aql, hsa_queue_t* queue);
  hsa_status_t AgentMemcpy(void* dst, const void* src, size_t size, hsa_agent_t dst_agent,
                           hsa_agent_t src_agent);
  // Releases what the record holds; never throws.
  hsa_status_t CleanUp(BinarySearch* bs);
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIV_NULB_COMPUTEQUEUETEST_H_
