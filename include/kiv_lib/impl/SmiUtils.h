// Device access layer: the reference-counted library session, the process-wide flat GPU table
// and the lookups over it. s_session_mutex guards the session count and the library's
// initialisation and shut-down; s_table_mutex guards the table and its listing state and is
// always taken after s_session_mutex. Every function here is safe from any thread.
#ifndef KIV_LIB_IMPL_SMIUTILS_H_
#define KIV_LIB_IMPL_SMIUTILS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "jovsmi/jovsmi.h"

namespace jov {
namespace kiv {

// One slot of the flat GPU table; the slot index is the GPU index.
struct GpuHandleEntry {
  jovsmi_processor_handle handle;
  uint32_t socket_index;
  uint32_t proc_index;
  bool available;
};

using GpuHandleTable = std::vector<GpuHandleEntry>;

// The current table as an immutable snapshot; never null.
std::shared_ptr<const GpuHandleTable> get_flat_gpu_table();
// Drops the table; the next reader lists the library anew at once.
void reset_flat_gpu_table();
// How often a table with waiting slots may be listed again (5000 ms unless set).
void set_flat_gpu_table_retry_period(std::chrono::milliseconds period);

// A reference on the system-management library. The first live session initialises the library
// and lists the table; the last one to end drops the table and shuts the library down.
class SmiSession {
 public:
  SmiSession();
  ~SmiSession();

 private:
  SmiSession(const SmiSession&);
  SmiSession& operator=(const SmiSession&);
};

jovsmi_status_t get_processor_handle_from_id(uint32_t gpu_id,
                                             jovsmi_processor_handle* processor_handle);
jovsmi_status_t get_gpu_id_from_processor_handle(jovsmi_processor_handle processor_handle,
                                                 uint32_t* gpu_index);
jovsmi_status_t get_num_partition(uint32_t index, uint16_t* num_partition);
jovsmi_status_t get_processor_count(uint32_t& all_processor_count);
jovsmi_status_t get_socket_handles(std::vector<jovsmi_socket_handle>& sockets);
jovsmi_status_t get_processor_handles(jovsmi_socket_handle socket,
                                      std::vector<jovsmi_processor_handle>& processors);
jovsmi_status_t get_qef_partition_id(jovsmi_processor_handle proc, uint32_t* partition_id);

// Number of the first `count` records whose page is pending retirement.
uint64_t count_pending_bad_pages(const jovsmi_retired_page_record_t* records, uint32_t count);

// Memory activity percent from the instantaneous reading and two samples of the firmware's
// activity accumulator (100000 firmware ticks per millisecond). Keeps no state.
double derive_mem_activity_percent(double umc_activity_pct, bool have_prev,
                                   uint64_t prev_mem_activity_acc, uint64_t prev_firmware_ts,
                                   uint64_t cur_mem_activity_acc, uint64_t cur_firmware_ts,
                                   bool* have_rate);

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_SMIUTILS_H_
