// Runtime set-up and clean-up of a check, the code-object search and kernel loading, and the
// dispatch-packet helpers. No lock: everything runs on the calling check's thread.
#ifndef KIV_MODULES_KIV_NULB_BASE_NULB_UTILS_H_
#define KIV_MODULES_KIV_NULB_BASE_NULB_UTILS_H_

#include <hsa/hsa.h>
#include <hsa/hsa_ext_jov.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv_modules/kiv_nulb/KivNulbBase.h"

namespace jov {
namespace kiv {

// Takes the object's one runtime reference (setting HSA_ENABLE_INTERRUPT first when the check
// asks for interrupts); does nothing when the object already holds it. Throws on failure,
// holding no reference and with the variable given back.
hsa_status_t InitAndSetupHSA(KivNulbBase* test);
// First GPU and CPU agent and the GPU's profile; HSA_STATUS_ERROR when the profile does not suit.
hsa_status_t SetDefaultAgents(KivNulbBase* test);
hsa_status_t SetPoolsTypical(KivNulbBase* test);
bool CheckProfile(const KivNulbBase* test);
bool CheckProfileAndInform(KivNulbBase* test);
// Attempts every release (buffer, queue, signal, kernel, the runtime reference when the object
// still holds it, environment) and then throws the first failure, if any; returns the
// shut-down status otherwise (success when there was no reference to give back).
hsa_status_t CommonCleanUp(KivNulbBase* test);
// Destroys the executable and the code-object reader; logs failures, never throws.
void ReleaseKernel(KivNulbBase* test);

// The folder (without its closing "/") of the path in one whole line of /proc/self/maps whose
// last part, once a " (deleted)" suffix is taken off, is lib_name. The path is the line's sixth
// field to its end; in a line of fewer fields it starts after the last white space before the
// name, or at the line's start. None when the path does not end in "/<lib_name>".
std::optional<std::string> LibDirOfMapsLine(const std::string& line, const std::string& lib_name);
// Folder of the first mapping whose path's last part is lib_name; empty when none.
std::string get_lib_dir(const char* lib_name);
// Folder of the running program; empty when it cannot be read.
std::string get_app_dir();
// The search path of a code-object file, in order: the working directory, the program's
// folder, then the module's folders (only when that folder is absolute).
std::vector<std::string> CodeObjectCandidates(const std::string& file, const std::string& agent,
                                              const std::string& app, const std::string& lib);

// A code-object file the search opened: the descriptor (closed with the object unless
// released) and the candidate it was found as. With no usable candidate the descriptor is -1
// and the path empty; refusals() then names each existing candidate that was refused and why.
class CodeObjectFile {
 public:
  CodeObjectFile() = default;
  ~CodeObjectFile();
  CodeObjectFile(CodeObjectFile&& other) noexcept;
  CodeObjectFile& operator=(CodeObjectFile&&) = delete;
  CodeObjectFile(const CodeObjectFile&) = delete;
  CodeObjectFile& operator=(const CodeObjectFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // "refused <candidate>: <why>", "; "-separated; empty when none was refused.
  const std::string& refusals() const { return refusals_; }
  // Hands the descriptor over to the caller, who closes it.
  int release();

 private:
  friend CodeObjectFile OpenCodeObject(const std::string& file, const std::string& agent);
  int fd_ = -1;
  std::string path_;
  std::string refusals_;
};

// Opens the first existing candidate that can be trusted, once and for good: the descriptor
// is what the checks below were made on and what the code-object reader is to be handed.
// Every folder from the root down to the file must belong to root or the effective user and
// be writable by neither group nor others, except a sticky one (such as /tmp), whose entries
// others can neither rename nor remove; the file must be a regular file of root or the
// effective user that neither group nor others can write. No link is followed, on the way or
// at the end. A refused candidate is logged at level 1 and the search goes on.
CodeObjectFile OpenCodeObject(const std::string& file, const std::string& agent);
// OpenCodeObject for a loader: when no candidate is usable, writes a level-0 line and throws
// SkipException "fail to open <file>" with the refusals as its reasons (in brackets after the
// message when there were any).
CodeObjectFile OpenCodeObjectOrSkip(const std::string& file, const std::string& agent);
// The path OpenCodeObject takes, for reporting only (a loader must use the descriptor, not
// open the path again); empty when none.
std::string search_hsaco_full_path(const char* hsaco_file_name, const char* agent_name);

// What a kernel symbol reports; an argument alignment of 0 is taken as 16.
struct KernelProperties {
  uint64_t kernel_object = 0;
  uint32_t private_segment_size = 0;
  uint32_t group_segment_size = 0;
  uint32_t kernarg_size = 0;
  uint32_t kernarg_align = 0;
};

// Refuses (throws) a kernel-argument alignment that is not a power of two or is larger than a
// page: the argument block is placed at that alignment inside its allocation.
void CheckKernargAlign(uint64_t align);
// The largest kernel-argument segment a kernel may report: 64 KiB, far above what any real
// kernel's arguments take (a few KiB at most), so a larger figure is a broken code object and
// not a block to allocate and clear.
constexpr uint32_t kMaxKernargSize = 64 * 1024;
// Refuses (throws) a kernel-argument size above kMaxKernargSize.
void CheckKernargSize(uint64_t size);
// Allocates a kernel's argument block from pool and returns its address: the larger of
// arg_size and the kernel's kernarg_size, placed at align inside the allocation, cleared, then
// the caller's arg_size bytes copied to its start. *buffer receives the allocation (the
// caller frees it). Throws for a size or alignment the checks above refuse, or a failed
// allocation.
void* AllocKernargBlock(hsa_jov_memory_pool_t pool, const void* args, size_t arg_size,
                        uint32_t kernarg_size, uint32_t align, void** buffer);
// Bytes to allocate for arg_size bytes of kernel arguments placed at align inside the block
// (arg_size + 2 * align, without wrapping); throws for an alignment CheckKernargAlign refuses.
size_t KernargAllocationSize(size_t arg_size, uint64_t align);

// Reads the code object open at fd (and closes fd) into a new reader and a frozen executable
// for the agent, and reads the symbol's kernel properties (an argument alignment or size that
// CheckKernargAlign or CheckKernargSize refuses throws). The reader and executable are set
// as soon as they exist, so the caller releases them also when this throws.
void LoadCodeObject(int fd, hsa_agent_t agent, const std::string& symbol_name,
                    hsa_code_object_reader_t* reader, hsa_executable_t* executable,
                    KernelProperties* kernel);

// Loads kernel_name() from kernel_file_name() for *agent (the check's GPU when null), reading
// the descriptor OpenCodeObjectOrSkip opened. No usable file throws SkipException; runtime
// failures throw.
hsa_status_t LoadKernelFromObjFile(KivNulbBase* test, hsa_agent_t* agent);
// Fills a packet template and creates its completion signal (value 1).
hsa_status_t InitializeAQLPacket(const KivNulbBase* test, hsa_kernel_dispatch_packet_t* aql);
// Reserves the next slot of the check's queue and copies the template's body into it.
hsa_kernel_dispatch_packet_t* WriteAQLToQueue(KivNulbBase* test, uint64_t* ind);
void WriteAQLToQueueLoc(hsa_queue_t* queue, uint64_t indx, hsa_kernel_dispatch_packet_t* aql_pkt);
hsa_status_t AllocAndSetKernArgs(KivNulbBase* test, void* args, size_t arg_size);

// Waits until a completion signal is below 1. A wait may return before that (a value above 0):
// it is waited again, without a time limit. Returns 0 when done, a negative value when the
// signal went wrong.
hsa_signal_value_t WaitForCompletion(hsa_signal_t signal, hsa_wait_state_t wait_state);
// Publishes a kernel-dispatch packet on a queue and waits for its completion signal: reserves
// one slot, writes the body into it, the header word last with release ordering, and rings the
// doorbell with that same index. Returns what WaitForCompletion returns.
hsa_signal_value_t DispatchAndWait(hsa_queue_t* queue, const hsa_kernel_dispatch_packet_t& packet,
                                   uint16_t header, uint16_t setup, hsa_wait_state_t wait_state);

// Copies the body of a packet (every field but header, setup and the reserved ones).
void CopyPacketBody(const hsa_kernel_dispatch_packet_t* from, hsa_kernel_dispatch_packet_t* to);

// Publishes a packet: header (low half) and setup (high half) in one release store, after the
// body, so that the packet processor never sees a valid header before the body.
inline void AtomicSetPacketHeader(uint16_t header, uint16_t setup,
                                  hsa_kernel_dispatch_packet_t* queue_packet) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(queue_packet),
                   static_cast<uint32_t>(header) | (static_cast<uint32_t>(setup) << 16),
                   __ATOMIC_RELEASE);
}

// The slot of a queue's ring for a write index.
inline hsa_kernel_dispatch_packet_t* QueueSlot(const hsa_queue_t* queue, uint64_t index) {
  return static_cast<hsa_kernel_dispatch_packet_t*>(queue->base_address) +
         (index & (queue->size - 1));
}

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIV_NULB_BASE_NULB_UTILS_H_
