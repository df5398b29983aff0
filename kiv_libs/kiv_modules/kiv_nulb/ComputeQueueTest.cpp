/*
 * A GPU diagnostic that runs a binary search as AQL kernel dispatches and passes if every step
 * succeeds. RunBinarySearchTest fills a BinarySearch record in a fixed order: agents, signal,
 * queue, pools, sorted input keys, kernel. It then calls Run, and a scope guard runs CleanUp on
 * every way out. Run splits the input into subdivisions and copies each one's first and last key
 * to GPU-visible memory. After each dispatch it reads output[0] as the chosen subdivision and
 * output[3] as the flag to continue. A host scan of the final range sets the result.
 */
#include "kiv_modules/kiv_nulb/ComputeQueueTest.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "kiv_lib/KivLogger.h"
#include "kiv_modules/kiv_nulb/KivDiagnosticLib.h"
#include "kiv_modules/kiv_nulb/base_nulb_utils.h"
#include "kiv_modules/kiv_nulb/common.h"

namespace jov {
namespace kiv {

namespace {

// Upper limit that ApplyDispatchGeometry places on the work-group size.
constexpr uint32_t kMaxWorkGroupSize = 64;
// Kernel-dispatch type with system-scope acquire and release fences. It is handed to
// DispatchAndWait on its own, while PopulateAQLPacket leaves the packet's header at 0.
constexpr uint16_t kDispatchHeader =
    (HSA_PACKET_TYPE_KERNEL_DISPATCH << HSA_PACKET_HEADER_TYPE) |
    (HSA_FENCE_SCOPE_SYSTEM << HSA_PACKET_HEADER_SCACQUIRE_FENCE_SCOPE) |
    (HSA_FENCE_SCOPE_SYSTEM << HSA_PACKET_HEADER_SCRELEASE_FENCE_SCOPE);
static_assert(kDispatchHeader == 0x1402, "compute-queue dispatch header");

// The kernel's argument block, copied verbatim to the kernel-argument segment.
struct alignas(16) local_args_t {
  uint32_t* outputArray;
  uint32_t* sortedArray;
  uint32_t findMe;
  uint32_t pad;
  uint64_t global_offset_x;
  uint64_t global_offset_y;
  uint64_t global_offset_z;
  uint64_t printf_buffer;
  uint64_t default_queue;
  uint64_t completion_action;
};
static_assert(sizeof(local_args_t) == 80, "binary-search argument block is 80 bytes");

// Runs a destroy function and turns any exception into HSA_STATUS_ERROR, so cleanup paths and
// scope guards never throw.
template <typename T>
hsa_status_t release(T handle, hsa_status_t (*destroy)(T)) {
  try {
    return destroy(handle);
  } catch (...) {
    return HSA_STATUS_ERROR;
  }
}

hsa_status_t free_buffer(void* buffer) {
  try {
    return hsa_jov_memory_pool_free(buffer);
  } catch (...) {
    return HSA_STATUS_ERROR;
  }
}

}  // namespace

ComputeQueueTest::ComputeQueueTest(uint32_t gpu_index) : TestBase(gpu_index) {
  set_num_iteration(10);
  set_title("ComputeQueue Test");
  set_description("This test will run binary search compute task via AQL.");
}

// Pools are set only after the default agents succeed; a failure there is returned without trying
// the pools.
hsa_status_t ComputeQueueTest::SetUp() {
  TestBase::SetUp();
  const hsa_status_t status = SetDefaultAgents(this);
  if (status != HSA_STATUS_SUCCESS) return status;
  return SetPoolsTypical(this);
}

// The test body runs only when CheckProfile accepts this test.
void ComputeQueueTest::Run() {
  if (CheckProfile(this)) TestBase::Run();
}

void ComputeQueueTest::Close() { TestBase::Close(); }

void ComputeQueueTest::DisplayResults() const { CheckProfile(this); }

void ComputeQueueTest::DisplayTestInfo() { TestBase::DisplayTestInfo(); }

// These are starting values only: ApplyDispatchGeometry caps the 256 and recomputes the
// subdivisions.
void ComputeQueueTest::InitializeBinarySearch(BinarySearch* bs) {
  bs->kernel_file_name = "binary_search_kernels.hsaco";
  bs->kernel_name = "binarySearch.kd";
  bs->length = kBinarySearchLength;
  bs->work_group_size = 256;
  bs->num_sub_divisions = 2;
  bs->find_me = kBinarySearchFindMe;
}

// Caps the work group at 64 and sets the subdivisions to length / 64, with a floor of the
// work-group size; the grid is one item per subdivision. For length 4096 this gives 64
// subdivisions and a grid of 64, and for length 1024 the 16 is raised to 64. A second call changes
// nothing, so calling it from both buffer set-up and Run is harmless.
void ComputeQueueTest::ApplyDispatchGeometry(BinarySearch* bs) {
  if (bs->work_group_size > kMaxWorkGroupSize) {
    bs->work_group_size = kMaxWorkGroupSize;
    bs->num_sub_divisions = bs->length / kMaxWorkGroupSize;
  }
  if (bs->num_sub_divisions < bs->work_group_size) bs->num_sub_divisions = bs->work_group_size;
  bs->work_grid_size = bs->num_sub_divisions;
}

hsa_status_t ComputeQueueTest::FindPools(BinarySearch* bs) {
  // All three pools are required. INFO_BREAK is the result of an iteration whose callback found
  // its pool.
  if (IteratePools(bs->cpu_dev, FindStandardPool, &bs->cpu_pool) != HSA_STATUS_INFO_BREAK ||
      IteratePools(bs->gpu_dev, FindStandardPool, &bs->gpu_pool) != HSA_STATUS_INFO_BREAK ||
      IteratePools(bs->cpu_dev, FindKernArgPool, &bs->kern_arg_pool) != HSA_STATUS_INFO_BREAK) {
    return HSA_STATUS_ERROR;
  }
  return HSA_STATUS_SUCCESS;
}

hsa_status_t ComputeQueueTest::AllocateAndInitBuffers(BinarySearch* bs) {
  // The search buffers hold one pair of keys per subdivision of the geometry the dispatch
  // will use, not of the record's starting values.
  ApplyDispatchGeometry(bs);
  const hsa_agent_t agents[2] = {bs->gpu_dev, bs->cpu_dev};
  // For example, 64 subdivisions need 64 * 2 * 4 = 512 bytes.
  const size_t pairs_size = static_cast<size_t>(bs->num_sub_divisions) * 2 * sizeof(uint32_t);
  struct Buffer {
    uint32_t** ptr;
    size_t size;
    bool clear;
  };
  // input_arr_local is not cleared because Run copies into it before every dispatch; output holds
  // four result words.
  const Buffer buffers[] = {
      {&bs->input, bs->length * sizeof(uint32_t), true},
      {&bs->output, 4 * sizeof(uint32_t), true},
      {&bs->input_arr, pairs_size, true},
      {&bs->input_arr_local, pairs_size, false},
  };
  hsa_status_t status = HSA_STATUS_SUCCESS;
  for (const Buffer& buffer : buffers) {
    void* p = nullptr;
    // Failures throw here. Buffers allocated before the throw are already stored in bs, so CleanUp
    // frees them.
    throw_if_error(hsa_jov_memory_pool_allocate(bs->cpu_pool, buffer.size, 0, &p), "");
    *buffer.ptr = static_cast<uint32_t*>(p);
    status = hsa_jov_agents_allow_access(2, agents, nullptr, p);
    throw_if_error(status, "");
    if (buffer.clear) std::memset(p, 0, buffer.size);
  }

  // Each key adds a non-negative step to the one before it, so input stays non-decreasing, as the
  // search needs.
  bs->input[0] = 0;
  unsigned int seed = static_cast<unsigned int>(time(nullptr));
  srand(seed);
  const uint32_t range = 20 * bs->length;
  for (uint32_t i = 1; i < bs->length; ++i) {
    const uint32_t product = static_cast<uint32_t>(rand_r(&seed)) * range;
    const float step = static_cast<float>(product) * (1.0f / 2147483648.0f);
    bs->input[i] = bs->input[i - 1] + static_cast<uint32_t>(step);
  }
  return status;
}

hsa_status_t ComputeQueueTest::LoadKernelFromObjFile(BinarySearch* bs) {
  char name[64] = {0};
  // The name is forced to be terminated within the buffer before it selects the code object.
  throw_if_error(hsa_agent_get_info(bs->gpu_dev, HSA_AGENT_INFO_NAME, name), "");
  name[sizeof(name) - 1] = '\0';
  CodeObjectFile file = OpenCodeObjectOrSkip(bs->kernel_file_name, name);
  KernelProperties kernel;
  // release() hands the file to LoadCodeObject. The reader and executable kept in bs are destroyed
  // by CleanUp.
  LoadCodeObject(file.release(), bs->gpu_dev, bs->kernel_name, &bs->code_obj_rdr, &bs->executable,
                 &kernel);
  // These kernel properties feed the packet, and kernarg_size and kernarg_align later size the
  // argument block, so this must run before Run.
  bs->kernel_object = kernel.kernel_object;
  bs->private_segment_size = kernel.private_segment_size;
  bs->group_segment_size = kernel.group_segment_size;
  bs->kernarg_size = kernel.kernarg_size;
  bs->kernarg_align = kernel.kernarg_align;
  return HSA_STATUS_SUCCESS;
}

hsa_status_t ComputeQueueTest::AllocAndSetKernArgs(BinarySearch* bs, void* args, size_t arg_size,
                                                   void** aql_buf_ptr) {
  // The kernel reads as many argument bytes as its symbol reports (hidden arguments after the
  // check's own): the block holds them all, and what the check does not fill is zero.
  bs->kern_arg_address = AllocKernargBlock(bs->kern_arg_pool, args, arg_size, bs->kernarg_size,
                                           bs->kernarg_align, &bs->kern_arg_buffer);
  const hsa_agent_t agents[2] = {bs->gpu_dev, bs->cpu_dev};
  throw_if_error(hsa_jov_agents_allow_access(2, agents, nullptr, bs->kern_arg_buffer), "");
  *aql_buf_ptr = bs->kern_arg_address;
  return HSA_STATUS_SUCCESS;
}

void ComputeQueueTest::PopulateAQLPacket(const BinarySearch* bs,
                                         hsa_kernel_dispatch_packet_t* aql) {
  aql->header = 0;
  // 1 is the number of grid dimensions, matching the y and z sizes of 1 below.
  aql->setup = 1;
  aql->workgroup_size_x = static_cast<uint16_t>(bs->work_group_size);
  aql->workgroup_size_y = 1;
  aql->workgroup_size_z = 1;
  aql->grid_size_x = bs->work_grid_size;
  aql->grid_size_y = 1;
  aql->grid_size_z = 1;
  aql->private_segment_size = bs->private_segment_size;
  aql->group_segment_size = bs->group_segment_size;
  aql->kernel_object = bs->kernel_object;
  aql->kernarg_address = bs->kern_arg_address;
  aql->completion_signal = bs->signal;
}

void ComputeQueueTest::WriteAQLToQueue(const hsa_kernel_dispatch_packet_t* aql,
                                       hsa_queue_t* queue) {
  // Reserves one slot by advancing the write index and copies the packet body into it; it does not
  // ring a doorbell.
  const uint64_t index = hsa_queue_add_write_index_relaxed(queue, 1);
  CopyPacketBody(aql, QueueSlot(queue, index));
}

// A blocking copy between agents. The scope guard destroys the signal if any step throws. On
// success, live is cleared so the signal is destroyed once, here, with its status checked.
hsa_status_t ComputeQueueTest::AgentMemcpy(void* dst, const void* src, size_t size,
                                           hsa_agent_t dst_agent, hsa_agent_t src_agent) {
  hsa_signal_t signal;
  throw_if_error(hsa_signal_create(1, 0, nullptr, &signal), "");
  // The copy's signal is released on every path out, a failed copy included.
  bool live = true;
  auto release_signal = MakeScopeExit([&] {
    if (live) release(signal, hsa_signal_destroy);
  });
  throw_if_error(
      hsa_jov_memory_async_copy(dst, dst_agent, src, src_agent, size, 0, nullptr, signal), "");
  if (WaitForCompletion(signal, HSA_WAIT_STATE_BLOCKED) < 0) {
    KIV_LOG(0, "Async copy signal error");
    throw_if_error(HSA_STATUS_ERROR, "");
  }
  live = false;
  const hsa_status_t status = hsa_signal_destroy(signal);
  throw_if_error(status, "");
  return status;
}

// Narrows the search with GPU passes, then scans the remaining range on the host. The result is
// left in output: [0] and [1] hold the index and index + 1 when found, and [2] is 1 when found and
// 0 when not.
hsa_status_t ComputeQueueTest::Run(BinarySearch* bs) {
  KIV_LOG(2, "Executing kernel " << bs->kernel_name);
  ApplyDispatchGeometry(bs);
  uint32_t lower = 0;
  uint32_t upper = bs->length - 1;
  uint32_t sub_size = bs->length / bs->num_sub_divisions;
  uint32_t* const output = bs->output;
  const uint32_t* const input = bs->input;

  // A key below the first or above the last cannot be present: the result is not found, with the
  // whole array as the bounds.
  if (input[0] > bs->find_me || input[bs->length - 1] < bs->find_me) {
    output[0] = 0;
    output[1] = bs->length - 1;
    output[2] = 0;
    KIV_LOG(2, "Returning too early");
    return HSA_STATUS_SUCCESS;
  }

  // Set so that the first pass runs. It is cleared before each dispatch, so another pass runs only
  // if it is non-zero afterwards.
  output[3] = 1;
  local_args_t args{};
  args.outputArray = output;
  args.sortedArray = bs->input_arr_local;
  args.findMe = bs->find_me;
  // The argument block is built once: its pointers stay the same on every pass.
  AllocAndSetKernArgs(bs, &args, sizeof(args), &bs->kern_arg_address);

  hsa_kernel_dispatch_packet_t packet{};
  uint32_t last_pass_size = 0;
  // Each pass divides sub_size by the number of subdivisions. With length 4096 and 64 subdivisions
  // there is one pass with sub_size 64, and then sub_size 1 stops the loop.
  while (sub_size > 1 && output[3] != 0) {
    for (uint32_t i = 0; i < bs->num_sub_divisions; ++i) {
      bs->input_arr[2 * i] = input[i * sub_size];
      bs->input_arr[2 * i + 1] = input[i * sub_size + sub_size - 1];
    }
    throw_if_error(AgentMemcpy(bs->input_arr_local, bs->input_arr,
                               bs->num_sub_divisions * 2 * sizeof(uint32_t), bs->gpu_dev,
                               bs->cpu_dev),
                   "");
    output[3] = 0;

    PopulateAQLPacket(bs, &packet);
    const hsa_signal_value_t value =
        DispatchAndWait(bs->queue, packet, kDispatchHeader, 1, HSA_WAIT_STATE_BLOCKED);
    if (value < 0) {
      KIV_LOG(0, "Completion signal of the binarySearch kernel went negative: " << value);
      throw_if_error(HSA_STATUS_ERROR, "");
    }
    // Puts the completion signal back to 1 so the next pass's dispatch starts from the same value.
    hsa_signal_store_screlease(bs->signal, 1);
    last_pass_size = sub_size;
    sub_size /= bs->num_sub_divisions;
  }

  // A last_pass_size of 0 means no pass ran, so the host scans the whole array.
  if (last_pass_size != 0) {
    // The subdivision index comes from the GPU; one past the subdivisions would send the host
    // scan past the keys.
    if (output[0] >= bs->num_sub_divisions) {
      throw_if_error(HSA_STATUS_ERROR, "Binary search kernel returned subdivision " +
                                           std::to_string(output[0]) + " of " +
                                           std::to_string(bs->num_sub_divisions) + ".");
    }
    // Subdivision k with a last pass size of 64 gives the range [64k, 64k + 63].
    lower = output[0] * last_pass_size;
    upper = lower + last_pass_size - 1;
  }

  // Linear scan that stops at the first match; output[2] stays 0 when nothing in the range
  // matches.
  for (uint32_t index = lower; index <= upper; ++index) {
    if (input[index] == bs->find_me) {
      output[0] = index;
      output[1] = index + 1;
      output[2] = 1;
      break;
    }
    output[2] = 0;
  }

  KIV_LOG(2, "Lower bound = " << lower);
  KIV_LOG(2, "Upper bound = " << upper);
  KIV_LOG(2, "Element search for = " << bs->find_me);
  if (output[2] == 1) {
    KIV_LOG(2, "Element found at index " << output[0]);
  } else {
    KIV_LOG(2, "Element value " << bs->find_me << " not found");
  }
  return HSA_STATUS_SUCCESS;
}

// Each handle is released only if it is set, then zeroed, so a second call does nothing. The
// status returned is that of the last release, so an earlier failure is overwritten.
hsa_status_t ComputeQueueTest::CleanUp(BinarySearch* bs) {
  hsa_status_t status = HSA_STATUS_SUCCESS;
  if (bs->executable.handle != 0) {
    status = release(bs->executable, hsa_executable_destroy);
    bs->executable.handle = 0;
  }
  if (bs->code_obj_rdr.handle != 0) {
    status = release(bs->code_obj_rdr, hsa_code_object_reader_destroy);
    bs->code_obj_rdr.handle = 0;
  }
  void** buffers[] = {reinterpret_cast<void**>(&bs->input), reinterpret_cast<void**>(&bs->output),
                      reinterpret_cast<void**>(&bs->input_arr),
                      reinterpret_cast<void**>(&bs->input_arr_local), &bs->kern_arg_buffer};
  for (void** buffer : buffers) {
    if (*buffer == nullptr) continue;
    status = free_buffer(*buffer);
    *buffer = nullptr;
  }
  if (bs->signal.handle != 0) {
    status = release(bs->signal, hsa_signal_destroy);
    bs->signal.handle = 0;
  }
  return status;
}

// Each step throws on failure, and the scope guard runs CleanUp whether the test throws or passes.
// The steps run in order because each one needs the previous one's results: pools need agents, and
// Run needs the buffers and kernel properties.
hsa_status_t ComputeQueueTest::RunBinarySearchTest() {
  BinarySearch bs{};
  InitializeBinarySearch(&bs);
  auto clean_up = MakeScopeExit([&] { CleanUp(&bs); });

  throw_if_error(get_agent_by_gpu_index(gpu_index_, &bs.gpu_dev), "Get agent by GPU index fail.");
  std::vector<hsa_agent_t> cpus;
  throw_if_error(IterateAgents(IterateCPUAgents, &cpus), "");
  if (cpus.empty()) throw_if_error(HSA_STATUS_ERROR, "No CPU agent found.");
  // The first CPU agent found supplies the host pools and is granted access to every buffer.
  bs.cpu_dev = cpus.front();
  throw_if_error(hsa_signal_create(1, 0, nullptr, &bs.signal), "Fail to create signal.");
  throw_if_error(AcquireDiagQueue(bs.gpu_dev, &bs.queue), "Fail to create queue.");
  throw_if_error(FindPools(&bs), "Fail to find pools.");
  throw_if_error(AllocateAndInitBuffers(&bs), "Allocate and initBuffers fail.");
  throw_if_error(LoadKernelFromObjFile(&bs), "Load kernel from Object file fail.");
  throw_if_error(Run(&bs), "Run binary search fail.");
  // Reached only when every step above succeeded.
  gpu_info_ += "Run binary search task on GPU " + std::to_string(gpu_index_) + " Pass.";
  return HSA_STATUS_SUCCESS;
}

}  // namespace kiv
}  // namespace jov
