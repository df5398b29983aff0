// Checks of the metric fetcher with the device access layer beneath it: fetcher lifetime and its
// PCIe worker, the memory bandwidth derivation, error counts and error records, event counters
// and the capability guard, and device readings whose library figures need care.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_capabilities.h"
#include "kiv_lib/impl/KivMetricFetcherImpl.h"
#include "kiv_lib/impl/SmiUtils.h"

#include "capability_drop.h"
#include "log_capture.h"

using jov::kiv::GetCapability;
using jov::kiv::get_flat_gpu_table;
using jov::kiv::KivMetricFetcherImpl;
using jov::kiv::ModifyCapability;
using jov::kiv::reset_flat_gpu_table;
using jov::kiv::ScopedCapability;
using jov::kiv::set_flat_gpu_table_retry_period;

namespace {

// ---- fake device state ------------------------------------------------------------------------

struct FakeGpu {
  // Copied whole to the caller by jovsmi_get_gpu_metrics_info unless this GPU is the one named by
  // g_metrics_failing_gpu.
  jovsmi_gpu_metrics_t metrics;
  // Supplies vram_max_bandwidth, the figure the memory-bandwidth rows scale against.
  jovsmi_vram_info_t vram_info;
};

// GPU 0 whenever it is listed; its address is its processor handle.
FakeGpu g_gpu;
// The one socket every listing reports.
int g_socket = 0;
// Listed after every GPU when g_with_placeholder is set; its processor-type query fails, so the
// table gets a slot that is not a GPU.
int g_placeholder = 0;
// Listing knobs; atomic because the fetcher's worker lists too.
std::atomic<bool> g_with_placeholder(false);
// Counts socket listings that filled a handle array; a size-only call does not count.
std::atomic<int> g_listings(0);
// g_gpu is listed only while g_listings is below this value, so setting it to g_listings + n makes
// g_gpu leave the listing within the next n listings.
std::atomic<int> g_gpu_listed_until(INT_MAX);
// Further fake GPUs, listed after g_gpu.
FakeGpu g_extra[3];
// How many of g_extra follow g_gpu; with 3 they are GPUs 1 to 3.
std::atomic<int> g_extra_gpus(0);
// The GPU whose metrics call fails.
std::atomic<const void*> g_metrics_failing_gpu(nullptr);
// When set, only the program's main thread sees the GPU listed.
std::atomic<bool> g_gpu_listed_to_main_only(false);
// Taken during static initialization, on the thread that starts the program, so it identifies the
// thread the cases run on.
const std::thread::id g_main_thread = std::this_thread::get_id();

// One error-reporting block: state_status fails its state query, count_status its count query, and
// counts is what a successful count query returns.
struct FakeBlock {
  jovsmi_status_t state_status;
  jovsmi_status_t count_status;
  jovsmi_error_count_t counts;
};

// One memory type: each query fails with its own status or returns its figure.
struct FakeMemory {
  jovsmi_status_t total_status;
  jovsmi_status_t usage_status;
  uint64_t total;
  uint64_t used;
};

// Readings that only the main thread asks for; SetUp replaces the whole record.
struct FakeDevice {
  // Error counts by library block; a block without an entry is not supported.
  std::map<uint64_t, FakeBlock> blocks;
  // The largest block number the state query was asked about, unsupported blocks included; the
  // totals case expects it to end exactly at JOVSMI_GPU_BLOCK_LAST.
  uint64_t highest_block_asked = 0;

  // Error records: the bytes the query returns, the header offsets it reports and the figures it
  // reports back.
  jovsmi_status_t cper_status = JOVSMI_STATUS_SUCCESS;
  // Copied into the caller's buffer, never more than the buffer holds.
  std::vector<char> cper_bytes;
  // Each offset becomes a header pointer into the caller's buffer; an offset outside the reported
  // size places a header where the fetcher must not read it.
  std::vector<uint64_t> cper_offsets;
  // Reported back as set, however many headers or bytes were written, so a case can claim more or
  // less than it returned.
  uint64_t cper_reported_count = 0;
  uint64_t cper_reported_size = 0;
  // How many identifiers each record claims; only as many as the caller has room for are written.
  uint32_t qfids_per_record = 1;
  // The identifier written for every record, shown as the number before the colon in the text.
  uint64_t qfid = 7;
  // Counts records handed to jovsmi_get_qfids_from_cper.
  int qfid_calls = 0;
  // The smallest buffer size handed on with a record, checked against the header size.
  uint64_t smallest_qfid_buffer = UINT64_MAX;

  // Event counters.
  jovsmi_status_t group_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_status_t available_status = JOVSMI_STATUS_SUCCESS;
  // Counters the group has free; 0 makes the acquire find none.
  uint32_t available = 4;
  jovsmi_status_t create_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_status_t start_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_status_t stop_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_counter_value_t reading = {0, 0, 0};
  // Handles start at 100 and rise by one per counter, so each is distinct and non-zero.
  jovsmi_event_handle_t next_handle = 100;
  // Stays 0 when acquire never treats the field as a counter.
  int group_calls = 0;
  // Counts counter calls made with a null processor handle, which no acquire may make.
  int counter_null_handles = 0;
  // Handles in call order; comparing these vectors proves each created counter was started,
  // stopped and destroyed.
  std::vector<jovsmi_event_handle_t> created, started, stopped, destroyed;

  // Retired pages: the count the first call reports, the records the second call fills and the
  // count it reports back.
  jovsmi_status_t pages_status = JOVSMI_STATUS_SUCCESS;
  // The count a size-only call reports.
  uint32_t pages_first_count = 0;
  // The count a filling call reports back, which may differ from the records it filled.
  uint32_t pages_second_count = 0;
  std::vector<jovsmi_retired_page_record_t> pages;

  // One entry per memory type up to JOVSMI_MEM_TYPE_GTT, indexed by the type asked about; an
  // untouched entry answers success with 0.
  FakeMemory memory[JOVSMI_MEM_TYPE_GTT + 1] = {};
  uint64_t energy = 0;
  // Multiplies the energy counter; the cases expect a NaN, infinite or negative value to give no
  // reading.
  float energy_resolution = 0.0f;

  jovsmi_asic_info_t asic = {};
  jovsmi_violation_status_t violation = {};

  // Single readings, each with the status of its call.
  jovsmi_status_t pcie_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_pcie_info_t pcie = {};
  jovsmi_status_t busy_status = JOVSMI_STATUS_SUCCESS;
  uint32_t busy_percent = 0;
  jovsmi_status_t link_error_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_torv_err_status_t link_error = JOVSMI_TORV_STATUS_NO_ERRORS;
  jovsmi_status_t threshold_status = JOVSMI_STATUS_SUCCESS;
  uint32_t page_threshold = 0;
};

// Read and written only on the main thread, so plain members suffice; each fixture replaces it
// whole.
FakeDevice g_dev;

// PCIe throughput, asked for on the fetcher's worker thread.
std::atomic<int> g_pci_calls(0);
// The same calls by GPU index: g_gpu is GPU 0, g_extra[i] GPU i + 1.
std::atomic<int> g_pci_calls_of[1 + std::size(g_extra)];
// Calls that reached the null-handle branch; a refresh whose lookup failed must never add to it.
std::atomic<int> g_pci_null_handles(0);
// Each positive value makes one call throw and counts down; INT_MAX makes every call in a case
// throw.
std::atomic<int> g_pci_throws(0);
// Held as uint32_t in the atomic and cast back to the status type when read.
std::atomic<uint32_t> g_pci_status(JOVSMI_STATUS_SUCCESS);
std::atomic<uint64_t> g_pci_sent(0);
std::atomic<uint64_t> g_pci_received(0);
// While set, a throughput query does not return: a refresh stays in progress.
std::atomic<bool> g_pci_hold(false);
// While it names a GPU's handle, that GPU's query does not return either.
std::atomic<const void*> g_pci_hold_gpu(nullptr);

// Returns every knob to its default: one listed GPU, no placeholder, every call succeeding,
// nothing held.
void reset_fakes() {
  std::memset(&g_gpu, 0, sizeof(g_gpu));
  std::memset(&g_extra, 0, sizeof(g_extra));
  g_extra_gpus = 0;
  g_metrics_failing_gpu = nullptr;
  g_with_placeholder = false;
  g_gpu_listed_until = INT_MAX;
  g_gpu_listed_to_main_only = false;
  g_dev = FakeDevice();
  g_pci_calls = 0;
  for (std::atomic<int>& calls : g_pci_calls_of) calls = 0;
  g_pci_null_handles = 0;
  g_pci_throws = 0;
  g_pci_status = JOVSMI_STATUS_SUCCESS;
  g_pci_sent = 0;
  g_pci_received = 0;
  g_pci_hold = false;
  g_pci_hold_gpu = nullptr;
  // The retry period is set before the reset, so the next table build already uses 5000 ms.
  set_flat_gpu_table_retry_period(std::chrono::milliseconds(5000));
  // Forgets the GPU table so the next lookup lists afresh under the restored knobs.
  reset_flat_gpu_table();
}

}  // namespace

extern "C" {

// The usual two-call pattern: a call without an array, or with a count of 0, only learns the
// count; only a filling call counts as a listing.
jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                          jovsmi_socket_handle* socket_handles) {
  if (socket_handles != nullptr && *socket_count != 0) {
    socket_handles[0] = &g_socket;
    g_listings.fetch_add(1);
  }
  *socket_count = 1;
  return JOVSMI_STATUS_SUCCESS;
}

// Builds the list anew on every call: g_gpu if still listed and visible to this thread, then the
// extras, then the placeholder. When g_gpu drops out, every later handle moves down one index.
jovsmi_status_t jovsmi_get_processor_handles(jovsmi_socket_handle /*socket_handle*/,
                                             uint32_t* processor_count,
                                             jovsmi_processor_handle* processor_handles) {
  std::vector<jovsmi_processor_handle> list;
  // Hides g_gpu from every thread but the main one, the fetcher's worker included.
  const bool hidden = g_gpu_listed_to_main_only && std::this_thread::get_id() != g_main_thread;
  if (g_listings < g_gpu_listed_until && !hidden) list.push_back(&g_gpu);
  for (int i = 0; i < g_extra_gpus; ++i) list.push_back(&g_extra[i]);
  if (g_with_placeholder) list.push_back(&g_placeholder);
  // Copies at most as many handles as the caller has room for but always reports the full count.
  if (processor_handles != nullptr && *processor_count != 0) {
    const uint32_t n = std::min<uint32_t>(*processor_count, static_cast<uint32_t>(list.size()));
    for (uint32_t i = 0; i < n; ++i) processor_handles[i] = list[i];
  }
  *processor_count = static_cast<uint32_t>(list.size());
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_processor_type(jovsmi_processor_handle processor_handle,
                                          jovsmi_processor_type_t* processor_type) {
  if (processor_handle == &g_placeholder) return JOVSMI_STATUS_UNKNOWN_ERROR;
  *processor_type = JOVSMI_PROCESSOR_TYPE_JOV_GPU;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_metrics_info(jovsmi_processor_handle processor_handle,
                                            jovsmi_gpu_metrics_t* pgpu_metrics) {
  // Only the named GPU's call fails; the others keep returning their metrics.
  if (processor_handle == g_metrics_failing_gpu.load()) return JOVSMI_STATUS_API_FAILED;
  *pgpu_metrics = static_cast<FakeGpu*>(processor_handle)->metrics;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_vram_info(jovsmi_processor_handle processor_handle,
                                         jovsmi_vram_info_t* info) {
  *info = static_cast<FakeGpu*>(processor_handle)->vram_info;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_ecc_status(jovsmi_processor_handle /*processor_handle*/,
                                          jovsmi_gpu_block_t block,
                                          jovsmi_ras_err_state_t* state) {
  // Recorded before the lookup, so even blocks without an entry raise it.
  g_dev.highest_block_asked = std::max(g_dev.highest_block_asked, block);
  auto it = g_dev.blocks.find(block);
  if (it == g_dev.blocks.end()) return JOVSMI_STATUS_NOT_SUPPORTED;
  if (it->second.state_status != JOVSMI_STATUS_SUCCESS) return it->second.state_status;
  *state = JOVSMI_RAS_ERR_STATE_ENABLED;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_ecc_count(jovsmi_processor_handle /*processor_handle*/,
                                         jovsmi_gpu_block_t block, jovsmi_error_count_t* ec) {
  auto it = g_dev.blocks.find(block);
  if (it == g_dev.blocks.end()) return JOVSMI_STATUS_NOT_SUPPORTED;
  // Fails independently of the state query, so a block can pass one and fail the other.
  if (it->second.count_status != JOVSMI_STATUS_SUCCESS) return it->second.count_status;
  *ec = it->second.counts;
  return JOVSMI_STATUS_SUCCESS;
}

// Returns early only on a status that is neither success nor MORE_DATA; MORE_DATA still fills the
// outputs like success and is returned as given.
jovsmi_status_t jovsmi_get_gpu_cper_entries(jovsmi_processor_handle /*processor_handle*/,
                                            uint32_t /*severity_mask*/, char* cper_data,
                                            uint64_t* buf_size, jovsmi_cper_hdr_t** cper_hdrs,
                                            uint64_t* entry_count, uint64_t* /*cursor*/) {
  if (g_dev.cper_status != JOVSMI_STATUS_SUCCESS && g_dev.cper_status != JOVSMI_STATUS_MORE_DATA) {
    return g_dev.cper_status;
  }
  // Copies no more than the caller's buffer, and nothing when either side is empty.
  const size_t n = std::min<size_t>(*buf_size, g_dev.cper_bytes.size());
  if (n != 0) std::memcpy(cper_data, g_dev.cper_bytes.data(), n);
  // Fills no more headers than the caller's array holds: 300 records with room for 256 give 256
  // headers.
  const size_t headers = std::min<size_t>(*entry_count, g_dev.cper_offsets.size());
  for (size_t i = 0; i < headers; ++i) {
    // Made by integer arithmetic, so an offset of 2^64 - 200 wraps to a header 200 bytes before
    // the buffer.
    cper_hdrs[i] = reinterpret_cast<jovsmi_cper_hdr_t*>(reinterpret_cast<uintptr_t>(cper_data) +
                                                        g_dev.cper_offsets[i]);
  }
  *entry_count = g_dev.cper_reported_count;
  *buf_size = g_dev.cper_reported_size;
  return g_dev.cper_status;
}

jovsmi_status_t jovsmi_get_qfids_from_cper(jovsmi_cper_hdr_t* /*cper_hdr*/, uint64_t buf_size,
                                           uint64_t* qfids, uint32_t* qfid_count) {
  ++g_dev.qfid_calls;
  g_dev.smallest_qfid_buffer = std::min(g_dev.smallest_qfid_buffer, buf_size);
  // Writes the smaller of the caller's room and qfids_per_record.
  const uint32_t n = std::min(*qfid_count, g_dev.qfids_per_record);
  for (uint32_t i = 0; i < n; ++i) qfids[i] = g_dev.qfid;
  *qfid_count = g_dev.qfids_per_record;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_counter_group_supported(jovsmi_processor_handle processor_handle,
                                                   jovsmi_event_group_t /*group*/) {
  // Counted first, so every group check shows whatever status it returns.
  ++g_dev.group_calls;
  if (processor_handle == nullptr) ++g_dev.counter_null_handles;
  return g_dev.group_status;
}

jovsmi_status_t jovsmi_get_gpu_available_counters(jovsmi_processor_handle processor_handle,
                                                  jovsmi_event_group_t /*group*/,
                                                  uint32_t* available) {
  if (processor_handle == nullptr) ++g_dev.counter_null_handles;
  if (g_dev.available_status != JOVSMI_STATUS_SUCCESS) return g_dev.available_status;
  *available = g_dev.available;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_create_counter(jovsmi_processor_handle processor_handle,
                                          jovsmi_event_type_t /*type*/,
                                          jovsmi_event_handle_t* evnt_handle) {
  if (processor_handle == nullptr) ++g_dev.counter_null_handles;
  // A failed creation records nothing, so created lists only counters that exist.
  if (g_dev.create_status != JOVSMI_STATUS_SUCCESS) return g_dev.create_status;
  *evnt_handle = g_dev.next_handle++;
  g_dev.created.push_back(*evnt_handle);
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_control_counter(jovsmi_event_handle_t evt_handle,
                                           jovsmi_counter_command_t cmd, void* /*cmd_args*/) {
  // Every command other than start is taken as stop.
  if (cmd == JOVSMI_CNTR_CMD_START) {
    if (g_dev.start_status != JOVSMI_STATUS_SUCCESS) return g_dev.start_status;
    g_dev.started.push_back(evt_handle);
    return JOVSMI_STATUS_SUCCESS;
  }
  if (g_dev.stop_status != JOVSMI_STATUS_SUCCESS) return g_dev.stop_status;
  g_dev.stopped.push_back(evt_handle);
  return JOVSMI_STATUS_SUCCESS;
}

// Every counter returns the same reading, whatever its handle.
jovsmi_status_t jovsmi_gpu_read_counter(jovsmi_event_handle_t /*evt_handle*/,
                                        jovsmi_counter_value_t* value) {
  *value = g_dev.reading;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_destroy_counter(jovsmi_event_handle_t evt_handle) {
  g_dev.destroyed.push_back(evt_handle);
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_pci_throughput(jovsmi_processor_handle processor_handle,
                                              uint64_t* sent, uint64_t* received,
                                              uint64_t* /*max_pkt_sz*/) {
  // Counted before the hold below, so a case sees a call reach the query while it is still held.
  g_pci_calls.fetch_add(1);
  if (processor_handle == &g_gpu) g_pci_calls_of[0].fetch_add(1);
  // A handle that is neither g_gpu nor an extra raises only the total.
  for (size_t i = 0; i < std::size(g_extra); ++i) {
    if (processor_handle == &g_extra[i]) g_pci_calls_of[i + 1].fetch_add(1);
  }
  // Holds every call while g_pci_hold is set and the named GPU's call while g_pci_hold_gpu
  // matches; polling each millisecond lets either flag release it.
  while (g_pci_hold.load() || g_pci_hold_gpu.load() == processor_handle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Checked after the hold, so even a null-handle call can be held.
  if (processor_handle == nullptr) {
    g_pci_null_handles.fetch_add(1);
    return JOVSMI_STATUS_INVAL;
  }
  // Throws into the caller, the fetcher's worker; the countdown lets a case make just the first
  // call fail.
  if (g_pci_throws.load() > 0) {
    g_pci_throws.fetch_sub(1);
    throw std::runtime_error("injected PCIe failure");
  }
  const jovsmi_status_t status = static_cast<jovsmi_status_t>(g_pci_status.load());
  if (status != JOVSMI_STATUS_SUCCESS) return status;
  *sent = g_pci_sent;
  *received = g_pci_received;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_bad_page_info(jovsmi_processor_handle /*processor_handle*/,
                                             uint32_t* num_pages,
                                             jovsmi_retired_page_record_t* records) {
  if (g_dev.pages_status != JOVSMI_STATUS_SUCCESS) return g_dev.pages_status;
  // Size-only call: reports pages_first_count, however many records exist.
  if (records == nullptr) {
    *num_pages = g_dev.pages_first_count;
    return JOVSMI_STATUS_SUCCESS;
  }
  // Fills at most the caller's room and no more records than exist, then reports
  // pages_second_count whatever was filled.
  const size_t n = std::min<size_t>(*num_pages, g_dev.pages.size());
  for (size_t i = 0; i < n; ++i) records[i] = g_dev.pages[i];
  *num_pages = g_dev.pages_second_count;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_memory_total(jovsmi_processor_handle /*processor_handle*/,
                                            jovsmi_memory_type_t mem_type, uint64_t* total) {
  const FakeMemory& m = g_dev.memory[mem_type];
  if (m.total_status != JOVSMI_STATUS_SUCCESS) return m.total_status;
  *total = m.total;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_memory_usage(jovsmi_processor_handle /*processor_handle*/,
                                            jovsmi_memory_type_t mem_type, uint64_t* used) {
  const FakeMemory& m = g_dev.memory[mem_type];
  if (m.usage_status != JOVSMI_STATUS_SUCCESS) return m.usage_status;
  *used = m.used;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_asic_info(jovsmi_processor_handle /*processor_handle*/,
                                         jovsmi_asic_info_t* info) {
  *info = g_dev.asic;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_violation_status(jovsmi_processor_handle /*processor_handle*/,
                                            jovsmi_violation_status_t* info) {
  *info = g_dev.violation;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_energy_count(jovsmi_processor_handle /*processor_handle*/,
                                        uint64_t* energy_accumulator, float* counter_resolution,
                                        uint64_t* timestamp) {
  *energy_accumulator = g_dev.energy;
  *counter_resolution = g_dev.energy_resolution;
  *timestamp = 1;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_pcie_info(jovsmi_processor_handle /*processor_handle*/,
                                     jovsmi_pcie_info_t* info) {
  if (g_dev.pcie_status != JOVSMI_STATUS_SUCCESS) return g_dev.pcie_status;
  *info = g_dev.pcie;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_busy_percent(jovsmi_processor_handle /*processor_handle*/,
                                            uint32_t* gpu_busy_percent) {
  if (g_dev.busy_status != JOVSMI_STATUS_SUCCESS) return g_dev.busy_status;
  *gpu_busy_percent = g_dev.busy_percent;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_torv_error_status(jovsmi_processor_handle /*processor_handle*/,
                                             jovsmi_torv_err_status_t* error_status) {
  if (g_dev.link_error_status != JOVSMI_STATUS_SUCCESS) return g_dev.link_error_status;
  *error_status = g_dev.link_error;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_bad_page_threshold(jovsmi_processor_handle /*processor_handle*/,
                                                  uint32_t* threshold) {
  if (g_dev.threshold_status != JOVSMI_STATUS_SUCCESS) return g_dev.threshold_status;
  *threshold = g_dev.page_threshold;
  return JOVSMI_STATUS_SUCCESS;
}

}  // extern "C"

namespace {

// 16 threads of 1000 fetchers each: 16000 constructions and destructions.
constexpr int kThreads = 16;
constexpr int kFetchersPerThread = 1000;

// Polls `done` until it holds or five seconds pass; a worker that stopped working fails the case
// instead of hanging it.
bool eventually(const std::function<bool()>& done) {
  // A steady clock, so a wall-clock change cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return done();
}

// Ends a scenario that runs in a child process of its own: says whether it passed and exits
// without running the parent's exit handlers.
[[noreturn]] void end_scenario(const std::string& failures) {
  // EXPECT_EXIT matches "scenario passed" on the child's standard error; on failure the collected
  // messages appear there instead.
  std::fprintf(stderr, "%s\n", failures.empty() ? "scenario passed" : failures.c_str());
  std::fflush(stderr);
  // Exit code 0 only when nothing failed; the parent's check needs both code and text.
  _exit(failures.empty() ? 0 : 1);
}

// Whether this process may raise the capability that counter creation needs.
bool counter_capability_permitted() {
  bool permitted = false;
  // GetCapability returns 0 on success; the flag counts only then.
  return GetCapability(CAP_DAC_OVERRIDE, CAP_PERMITTED, &permitted) == 0 && permitted;
}

// ---- lifetime ---------------------------------------------------------------------------------

// Far above what the 16000 fetchers take even under a sanitizer, far below the check's timeout.
constexpr auto kLifetimeDeadline = std::chrono::seconds(120);

// Sixteen threads each construct and destroy 1000 fetchers, every one with its PCIe worker. The
// case waits on a condition variable with a deadline instead of joining, so a destructor that
// hangs fails the case rather than blocking it.
TEST(MetricFetcherLifetimeTest, DestroyingFetchersDoesNotHang) {
  // Shared with the threads, which outlive this case when a destructor hangs.
  struct Progress {
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
  };
  // Shared ownership keeps the counter and condition variable alive for threads still running
  // after the case returns.
  auto progress = std::make_shared<Progress>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([progress] {
      for (int i = 0; i < kFetchersPerThread; ++i) {
        // Destroyed at the end of each iteration, right after construction.
        KivMetricFetcherImpl fetcher;
      }
      std::lock_guard<std::mutex> lock(progress->mutex);
      ++progress->finished;
      // Notified under the lock after the count rises, so the waiter's predicate sees the new
      // count.
      progress->done.notify_all();
    });
  }
  bool all_finished;
  int finished;
  {
    std::unique_lock<std::mutex> lock(progress->mutex);
    // Returns false only if the deadline passed with some thread unfinished; spurious wake-ups are
    // absorbed by the predicate.
    all_finished = progress->done.wait_for(lock, kLifetimeDeadline,
                                           [&] { return progress->finished == kThreads; });
    // Read under the lock for the failure message.
    finished = progress->finished;
  }
  if (!all_finished) {
    // A thread stuck in a destructor can never be joined.
    for (std::thread& t : threads) t.detach();
    // FAIL returns from the case, so the joins below never run on the detached threads.
    FAIL() << kThreads - finished << " of " << kThreads << " threads still constructing and "
           << "destroying fetchers after " << kLifetimeDeadline.count()
           << " s: a fetcher's destruction hangs";
  }
  // Reached only when every thread finished, so each join returns at once.
  for (std::thread& t : threads) t.join();
}

// ---- memory bandwidth -------------------------------------------------------------------------

struct BandwidthRow {
  // Names the instantiation through the printer given to INSTANTIATE_TEST_SUITE_P.
  const char* name;
  // Whether the figure comes from two samples; otherwise one fetch reads reported_activity.
  bool two_samples;
  // Firmware time of the second sample in ms; fetch_second multiplies it by 100000 for the
  // firmware timestamp.
  uint64_t second_ms;
  // Memory-activity accumulator at the second sample.
  uint64_t second_acc;
  // Instantaneous activity, used only by one-sample rows.
  uint16_t reported_activity;
  // Status the last fetch must return.
  kiv_status_t status;
  // Status the last fetch must leave in the value.
  uint32_t value_status;
  // Whether value is compared; not-available rows leave it unchecked.
  bool check_value;
  int64_t value;
  // A third sample after a second one that reads not available (0: none); the expectations are
  // then the third reading's.
  uint64_t third_ms = 0;
  uint64_t third_acc = 0;
};

// Each row drives KIV_FI_GPU_MEMORY_CUR_BANDWIDTH on a fresh fetcher, whose own earlier samples
// decide the derived rate.
class MemoryBandwidthTest : public ::testing::TestWithParam<BandwidthRow> {
 protected:
  void SetUp() override {
    reset_fakes();
    // 0xFFFF in the 16-bit instantaneous activity marks it not available, so two-sample rows
    // derive the figure from the accumulator.
    g_gpu.metrics.average_umc_activity = 0xFFFF;
    // 100000000 at 100000 per ms is the 1000 ms of the first sample.
    g_gpu.metrics.firmware_timestamp = 100000000;
    g_gpu.metrics.mem_activity_acc = 1000;
    // A reported activity of 40 against 2000 gives 40% of 2000, the 800 of the one-sample row.
    g_gpu.vram_info.vram_max_bandwidth = 2000;
    reset_flat_gpu_table();
  }

  // Zeroes the value first so nothing from an earlier fetch can pass a check.
  kiv_status_t fetch(kiv_field_value* value) {
    std::memset(value, 0, sizeof(*value));
    return fetcher_.fetch_smi_field(0, KIV_FI_GPU_MEMORY_CUR_BANDWIDTH, value);
  }

  // The first fetch, with no earlier sample, must read not available; only then are firmware time
  // and accumulator moved for the second.
  kiv_status_t fetch_second(uint64_t firmware_ms, uint64_t mem_activity_acc,
                            kiv_field_value* value) {
    kiv_field_value first;
    // EXPECT, not ASSERT: this helper returns a value, which ASSERT cannot be used in.
    EXPECT_EQ(fetch(&first), KIV_ST_SMI_ERROR);
    EXPECT_EQ(first.status, JOVSMI_STATUS_NOT_SUPPORTED);
    // Converts ms to firmware timestamp units at 100000 per ms.
    g_gpu.metrics.firmware_timestamp = firmware_ms * 100000;
    g_gpu.metrics.mem_activity_acc = mem_activity_acc;
    return fetch(value);
  }

  KivMetricFetcherImpl fetcher_;
};

// In ReportsTheAccumulatorRate the accumulator rises from 1000 at 1000 ms to 26000 at 2000 ms,
// 25000 in 1000 ms, which the row expects as 500.
TEST_P(MemoryBandwidthTest, Derives) {
  const BandwidthRow& row = GetParam();
  kiv_field_value value;
  kiv_status_t status;
  if (row.two_samples) {
    status = fetch_second(row.second_ms, row.second_acc, &value);
    // Rows with a third sample expect the second, taken after firmware time went back, to read not
    // available, and then judge the third.
    if (row.third_ms != 0) {
      EXPECT_EQ(status, KIV_ST_SMI_ERROR) << "second sample";
      EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED) << "second sample";
      g_gpu.metrics.firmware_timestamp = row.third_ms * 100000;
      g_gpu.metrics.mem_activity_acc = row.third_acc;
      status = fetch(&value);
    }
  } else {
    // One-sample rows leave the accumulator as set up and only report an activity.
    g_gpu.metrics.average_umc_activity = row.reported_activity;
    status = fetch(&value);
  }
  EXPECT_EQ(status, row.status);
  EXPECT_EQ(static_cast<uint32_t>(value.status), row.value_status);
  if (row.check_value) {
    EXPECT_EQ(value.value.l_int, row.value);
  }
}

// First sample at 1000 ms with accumulator 1000; vram_max_bandwidth 2000.
INSTANTIATE_TEST_SUITE_P(
    Rows, MemoryBandwidthTest,
    ::testing::Values(
        BandwidthRow{"ReportsTheAccumulatorRate", true, 2000, 1000 + 25 * 1000, 0xFFFF, KIV_ST_OK,
                     JOVSMI_STATUS_SUCCESS, true, 500},
        BandwidthRow{"ReportsZeroWithoutMemoryTraffic", true, 2000, 1000, 0xFFFF, KIV_ST_OK,
                     JOVSMI_STATUS_SUCCESS, true, 0},
        BandwidthRow{"ReportsTheInstantaneousActivity", false, 0, 0, 40, KIV_ST_OK,
                     JOVSMI_STATUS_SUCCESS, true, 800},
        BandwidthRow{"NotAvailableWhenFirmwareTimeStalls", true, 1000, 1000, 0xFFFF,
                     KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, false, 0},
        BandwidthRow{"NotAvailableWhenFirmwareTimeGoesBack", true, 900, 2000, 0xFFFF,
                     KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, false, 0},
        BandwidthRow{"NotAvailableWhenTheAccumulatorGoesBack", true, 2000, 0, 0xFFFF,
                     KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, false, 0},
        BandwidthRow{"NotAvailableWhenSamplesAreMoreThanAMinuteApart", true, 1000 + 61000,
                     1000 + 61000 * 10, 0xFFFF, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED,
                     false, 0},
        // After a firmware reset at 900 ms the rate is taken from the sample after the reset:
        // 25000 in the 1000 ms since, not 26000 in 900 ms since the sample before it.
        BandwidthRow{"ARateFollowsAFirmwareResetAtOnce", true, 900, 2000, 0xFFFF, KIV_ST_OK,
                     JOVSMI_STATUS_SUCCESS, true, 500, 1900, 2000 + 25 * 1000}),
    [](const ::testing::TestParamInfo<BandwidthRow>& info) { return std::string(info.param.name); });

// ---- error counts: the GPU that drops out between two lookups ----------------------------------

class EccLookupTest : public ::testing::Test {
 protected:
  // A placeholder after GPU 0 gives the table two slots, and a zero retry period lets a failed
  // lookup list again at once.
  void SetUp() override {
    reset_fakes();
    g_with_placeholder = true;
    set_flat_gpu_table_retry_period(std::chrono::milliseconds(0));
  }
  // Restores the listing knobs and the default retry period, then forgets the table so later
  // suites start clean.
  void TearDown() override {
    g_with_placeholder = false;
    g_gpu_listed_until = INT_MAX;
    set_flat_gpu_table_retry_period(std::chrono::milliseconds(5000));
    reset_flat_gpu_table();
  }

  KivMetricFetcherImpl fetcher_;
};

// For each error-count field, GPU 0 leaves the listing between the fetch's two lookups; the value
// must read NOT_FOUND, and exactly two listings must have happened.
TEST_F(EccLookupTest, AGpuThatIsNoLongerListedReadsNotFound) {
  const kiv_field_t fields[] = {KIV_FI_ECC_UMC_CE, KIV_FI_ECC_UMC_DE, KIV_FI_ECC_CORRECT_TOTAL,
                                KIV_FI_ECC_DEFERRED_TOTAL};
  for (kiv_field_t field : fields) {
    // Lists g_gpu again and rebuilds the table, so every field starts from GPU 0 plus the
    // placeholder.
    g_gpu_listed_until = INT_MAX;
    reset_flat_gpu_table();
    // Builds the table now, so the fetch's own listings are counted from here.
    ASSERT_EQ(get_flat_gpu_table()->size(), 2u);
    // g_gpu leaves the listing within the next two listings.
    g_gpu_listed_until = g_listings + 2;
    kiv_field_value value;
    std::memset(&value, 0, sizeof(value));
    // The returned status is not checked, only the value's status.
    fetcher_.fetch_smi_field(0, field, &value);
    EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_FOUND) << "field " << field;
    // Equality with g_gpu_listed_until proves the fetch listed exactly twice.
    EXPECT_EQ(g_listings.load(), g_gpu_listed_until.load()) << "field " << field
                                                            << ": not two lookups";
  }
}

// ---- fixture for the remaining suites -------------------------------------------------------

class FetcherTest : public ::testing::Test {
 protected:
  // Each case starts and ends with default knobs, so no case's settings reach the next.
  void SetUp() override { reset_fakes(); }
  void TearDown() override { reset_fakes(); }

  // Zeroes the value so checks see only what the fetch wrote.
  kiv_status_t fetch(kiv_field_t field, kiv_field_value* value, uint32_t gpu = 0) {
    std::memset(value, 0, sizeof(*value));
    return fetcher_.fetch_smi_field(gpu, field, value);
  }

  // Fetches `field` of GPU 0 and checks the fetch's result, the value's status and its integer.
  void expect_reading(kiv_field_t field, kiv_status_t status, int32_t value_status,
                      int64_t reading) {
    // Names the field in each failure message, since callers loop over fields.
    SCOPED_TRACE("field " + std::to_string(field));
    kiv_field_value value;
    EXPECT_EQ(fetch(field, &value), status);
    EXPECT_EQ(value.status, value_status);
    EXPECT_EQ(value.type, INTEGER);
    EXPECT_EQ(value.value.l_int, reading);
  }

  KivMetricFetcherImpl fetcher_;
};

// ---- the single fetch's frame -----------------------------------------------------------------

using FetchFrameTest = FetcherTest;

// A null value must be refused before any logging: nothing at all may reach stdout.
TEST_F(FetchFrameTest, ANullValueIsABadParameterAndLogsNothing) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fetcher_.fetch_smi_field(0, KIV_FI_GPU_TEMP, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

struct FrameRow {
  const char* name;
  std::function<void()> set_up;  // on top of slot 0 the GPU and slot 1 a placeholder
  // Index passed to the fetch; 5 and 7 lie past the two-slot table.
  uint32_t gpu;
  kiv_field_t field;
  // Status the fetch must return.
  kiv_status_t status;
  // Status the fetch must leave in the value.
  int32_t value_status;
  bool stamped;           // the time stamp is set
  // Integer the value must hold; 2 for the GPU count of the two-slot table.
  int64_t value;
  const char* level0;     // text of a level-0 line the fetch writes, if any
  const char* not_level0; // text that must not appear at level 0, if any
};

// Each row ends a fetch early or finds no reader; every row also checks field_id, type and time
// stamp, so the value's frame must be filled on each of these paths.
TEST_F(FetchFrameTest, EarlyEndsAndFieldsWithoutAReader) {
  const FrameRow rows[] = {
      {"GPU count of an index that has no slot", [] {}, 7, KIV_FI_GPU_COUNT, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, true, 2, nullptr, nullptr},
      {"GPU count of an empty table fails like a missing GPU",
       [] {
         // Without the placeholder and with g_gpu listed until 0 listings, the table is empty.
         g_with_placeholder = false;
         g_gpu_listed_until = 0;
       },
       0, KIV_FI_GPU_COUNT, KIV_ST_UNKNOWN_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, false, 0,
       "Failed to get processor handle for device 0 error: 17", nullptr},
      {"an index past the table", [] {}, 5, KIV_FI_GPU_TEMP, KIV_ST_UNKNOWN_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, false, 0,
       "Failed to get processor handle for device 5 error: 17", nullptr},
      {"a placeholder slot", [] {}, 1, KIV_FI_GPU_TEMP, KIV_ST_NOT_FOUND,
       JOVSMI_STATUS_NOT_SUPPORTED, false, 0, nullptr, "Failed to get processor handle"},
      {"a field the table of fields does not know", [] {}, 0, static_cast<kiv_field_t>(9999),
       KIV_ST_NOT_SUPPORTED, JOVSMI_STATUS_NOT_SUPPORTED, false, 0,
       "Fail to fetch field 9999 which is not supported", nullptr},
      {"a CPU field of a GPU", [] {}, 0, KIV_FI_CPU_MODEL, KIV_ST_NOT_SUPPORTED,
       JOVSMI_STATUS_NOT_SUPPORTED, false, 0,
       "CPU field KIV_FI_CPU_MODEL requested for non-CPU device 0 (type: 0)", nullptr},
      {"a profiler field, which no reader serves", [] {}, 0, KIV_FI_PROF_OCCUPANCY_PERCENT,
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, true, 0,
       "Fail to fetch 0:KIV_FI_PROF_OCCUPANCY_PERCENT with tsmi error code 2", nullptr},
      {"an event notification, which no reader serves", [] {}, 0, KIV_EVNT_NOTIF_VMFAULT,
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, true, 0, nullptr, nullptr},
  };
  // Each row resets the knobs and adds the placeholder before its own set-up, so rows share no
  // state.
  for (const FrameRow& row : rows) {
    SCOPED_TRACE(row.name);
    reset_fakes();
    g_with_placeholder = true;
    // Runs after the defaults so a row can undo them, as the empty-table row does.
    row.set_up();
    kiv_field_value value;
    ::testing::internal::CaptureStdout();
    const kiv_status_t status = fetch(row.field, &value, row.gpu);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(value.field_id, row.field);
    EXPECT_EQ(value.type, INTEGER);
    EXPECT_EQ(value.status, row.value_status);
    // Rows refused before any reading leave ts at 0; the GPU count and the fields with no reader
    // are stamped.
    EXPECT_EQ(value.ts != 0, row.stamped);
    EXPECT_EQ(value.value.l_int, row.value);
    if (row.level0 != nullptr) {
      EXPECT_TRUE(logged_at_level0(out, row.level0)) << out;
    }
    if (row.not_level0 != nullptr) {
      EXPECT_FALSE(logged_at_level0(out, row.not_level0)) << out;
    }
  }
}

// ---- error counts -------------------------------------------------------------------------------

using ErrorCountTest = FetcherTest;

// Blocks up to the library's last one, 2^38, with counts in blocks above 32 bits.
void set_many_blocks() {
  // UMC gives corrected, uncorrected and deferred counts of 5, 1 and 2.
  g_dev.blocks[JOVSMI_GPU_BLOCK_UMC] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {5, 1, 2, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_FUSE] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {7, 0, 0, {}}};
  // HDP fails its state query and IH its count query, so neither adds its 100s to a total.
  g_dev.blocks[JOVSMI_GPU_BLOCK_HDP] = {JOVSMI_STATUS_API_FAILED, JOVSMI_STATUS_SUCCESS, {100, 100, 100, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_IH] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_API_FAILED, {100, 100, 100, {}}};
  // Blocks at 2^31 and 2^32 make sure block numbers past 32 bits are still asked about.
  g_dev.blocks[uint64_t(1) << 31] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {11, 3, 4, {}}};
  g_dev.blocks[uint64_t(1) << 32] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {13, 0, 0, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_LAST] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {17, 19, 6, {}}};
  // Past JOVSMI_GPU_BLOCK_LAST: its 1000s are in no expected total, so it must not be asked about.
  g_dev.blocks[uint64_t(1) << 39] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {1000, 1000, 1000, {}}};
}

// The corrected total is 5 + 7 + 11 + 13 + 17 = 53, every counted block up to the last, leaving
// out HDP, IH and the block past the last.
TEST_F(ErrorCountTest, TotalsAddUpEveryBlockUpToTheLast) {
  set_many_blocks();
  struct Row {
    kiv_field_t field;
    int64_t total;
  } rows[] = {
      {KIV_FI_ECC_CORRECT_TOTAL, 5 + 7 + 11 + 13 + 17},
      {KIV_FI_ECC_UNCORRECT_TOTAL, 1 + 3 + 19},
      {KIV_FI_ECC_DEFERRED_TOTAL, 2 + 4 + 6},
  };
  for (const Row& row : rows) {
    // Cleared per field so each field's walk must reach the last block by itself.
    g_dev.highest_block_asked = 0;
    kiv_field_value value;
    EXPECT_EQ(fetch(row.field, &value), KIV_ST_OK) << "field " << row.field;
    EXPECT_EQ(value.status, JOVSMI_STATUS_SUCCESS) << "field " << row.field;
    EXPECT_EQ(value.value.l_int, row.total) << "field " << row.field;
    // Equality proves the walk reached JOVSMI_GPU_BLOCK_LAST and went no further.
    EXPECT_EQ(g_dev.highest_block_asked, JOVSMI_GPU_BLOCK_LAST) << "field " << row.field;
  }
}

TEST_F(ErrorCountTest, TotalsWithoutAnyCountedBlockAreNotAvailable) {
  // The only block fails its state query, so no block is counted and the totals have nothing to
  // add.
  g_dev.blocks[JOVSMI_GPU_BLOCK_UMC] = {JOVSMI_STATUS_API_FAILED, JOVSMI_STATUS_SUCCESS, {5, 5, 5, {}}};
  for (kiv_field_t field : {KIV_FI_ECC_CORRECT_TOTAL, KIV_FI_ECC_DEFERRED_TOTAL}) {
    kiv_field_value value;
    EXPECT_EQ(fetch(field, &value), KIV_ST_SMI_ERROR) << "field " << field;
    EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED) << "field " << field;
    EXPECT_EQ(value.value.l_int, 0) << "field " << field;
  }
}

// Two blocks of 2^63 and 2^63 + 1 errors would total 1 if the sum wrapped.
TEST_F(ErrorCountTest, TotalsSaturateInsteadOfWrapping) {
  // 2^63 alone already exceeds INT64_MAX, so each of the three totals is expected at INT64_MAX.
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  g_dev.blocks[JOVSMI_GPU_BLOCK_UMC] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS,
                                        {kHalf, kHalf + 1, kHalf, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_GFX] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS,
                                        {kHalf + 1, kHalf, kHalf + 1, {}}};
  for (kiv_field_t field :
       {KIV_FI_ECC_CORRECT_TOTAL, KIV_FI_ECC_UNCORRECT_TOTAL, KIV_FI_ECC_DEFERRED_TOTAL}) {
    expect_reading(field, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, INT64_MAX);
  }
}

// Each block field reads only its own block's count, failure or unsupported state; SDMA, which has
// no entry, passes the library's NOT_SUPPORTED to the value.
TEST_F(ErrorCountTest, OneBlockReadsItsOwnCounts) {
  set_many_blocks();
  struct Row {
    kiv_field_t field;
    kiv_status_t status;
    int32_t value_status;
    int64_t count;
  } rows[] = {
      {KIV_FI_ECC_UMC_CE, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 5},
      {KIV_FI_ECC_UMC_UE, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 1},
      {KIV_FI_ECC_UMC_DE, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 2},
      {KIV_FI_ECC_FUSE_CE, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 7},
      {KIV_FI_ECC_HDP_CE, KIV_ST_SMI_ERROR, JOVSMI_STATUS_API_FAILED, 0},  // state query fails
      {KIV_FI_ECC_IH_UE, KIV_ST_SMI_ERROR, JOVSMI_STATUS_API_FAILED, 0},   // count query fails
      {KIV_FI_ECC_IH_DE, KIV_ST_SMI_ERROR, JOVSMI_STATUS_API_FAILED, 0},
      {KIV_FI_ECC_SDMA_CE, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
  };
  for (const Row& row : rows) {
    expect_reading(row.field, row.status, row.value_status, row.count);
  }
}

// A count of all ones is the library's "cannot say": the block's own field is not available and
// the totals leave it out instead of wrapping.
TEST_F(ErrorCountTest, AnAllOnesCountIsNotAvailableAndLeftOutOfTotals) {
  // UMC's corrected and deferred counts are all ones; its uncorrected 4 is a plain value.
  g_dev.blocks[JOVSMI_GPU_BLOCK_UMC] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS,
                                        {UINT64_MAX, 4, UINT64_MAX, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_GFX] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {3, 5, 6, {}}};
  struct Row {
    kiv_field_t field;
    int32_t value_status;
    int64_t value;
  } rows[] = {
      {KIV_FI_ECC_UMC_CE, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {KIV_FI_ECC_UMC_UE, JOVSMI_STATUS_SUCCESS, 4},
      {KIV_FI_ECC_UMC_DE, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {KIV_FI_ECC_CORRECT_TOTAL, JOVSMI_STATUS_SUCCESS, 3},
      {KIV_FI_ECC_UNCORRECT_TOTAL, JOVSMI_STATUS_SUCCESS, 4 + 5},
      {KIV_FI_ECC_DEFERRED_TOTAL, JOVSMI_STATUS_SUCCESS, 6},
  };
  for (const Row& row : rows) {
    kiv_field_value value;
    // The fetch's result is not checked here, only the value.
    fetch(row.field, &value);
    EXPECT_EQ(value.status, row.value_status) << "field " << row.field;
    EXPECT_EQ(value.value.l_int, row.value) << "field " << row.field;
  }

  // Leaves UMC alone, so the corrected total has only its all-ones count to draw on.
  g_dev.blocks.erase(JOVSMI_GPU_BLOCK_GFX);
  kiv_field_value value;
  EXPECT_EQ(fetch(KIV_FI_ECC_CORRECT_TOTAL, &value), KIV_ST_SMI_ERROR)
      << "a total made only of counts the library cannot give is not available";
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
}

// ---- error records ------------------------------------------------------------------------------

constexpr uint32_t kRecordLength = 200;

// Appends one record of kRecordLength bytes with the given severity.
void add_record(uint32_t severity) {
  // Builds a header at the start of a zero-filled record of kRecordLength bytes and keeps the
  // reported count and size equal to what exists; rows then bend those figures.
  jovsmi_cper_hdr_t header;
  std::memset(&header, 0, sizeof(header));
  // Four signature bytes, no terminator.
  std::memcpy(header.signature, "CPER", 4);
  header.error_severity = static_cast<jovsmi_cper_sev_t>(severity);
  header.record_length = kRecordLength;
  // The new record's offset is the current end of the bytes.
  const size_t at = g_dev.cper_bytes.size();
  g_dev.cper_bytes.resize(at + kRecordLength, 0);
  std::memcpy(g_dev.cper_bytes.data() + at, &header, sizeof(header));
  g_dev.cper_offsets.push_back(at);
  // Reported count and size follow every append, so a row edits them only after its last
  // add_record.
  g_dev.cper_reported_count = g_dev.cper_offsets.size();
  g_dev.cper_reported_size = g_dev.cper_bytes.size();
}

struct RecordRow {
  const char* name;
  std::function<void()> set_up;
  kiv_status_t status;
  int32_t value_status;
  // Text the value must hold; "N/A" when there is no record.
  const char* text;
};

using ErrorRecordTest = FetcherTest;

// Each row checks the identifier text: one entry per record as identifier and severity, no header
// taken from outside the returned data, at most twelve entries, and an empty text when listing
// fails.
TEST_F(ErrorRecordTest, FaultIdentifiersOfTheRecordsWithinTheData) {
  const RecordRow rows[] = {
      {"no record", [] {}, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "N/A"},
      {"two corrected records",
       [] {
         add_record(JOVSMI_CPER_SEV_NON_FATAL_CORRECTED);
         add_record(JOVSMI_CPER_SEV_NON_FATAL_CORRECTED);
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "7:CORRECTED,7:CORRECTED"},
      {"each severity",
       [] {
         add_record(JOVSMI_CPER_SEV_FATAL);
         add_record(JOVSMI_CPER_SEV_NON_FATAL_UNCORRECTED);
         add_record(9);
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "7:FATAL,7:UNCORRECTED,7:UNKNOWN"},
      {"a header past the returned data",
       [] {
         add_record(JOVSMI_CPER_SEV_FATAL);
         add_record(JOVSMI_CPER_SEV_FATAL);
         // The reported size covers only the first record, so the second header lies past the data
         // and is left out.
         g_dev.cper_reported_size = kRecordLength;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "7:FATAL"},
      {"a header cut off by the end of the data",
       [] {
         add_record(JOVSMI_CPER_SEV_FATAL);
         add_record(JOVSMI_CPER_SEV_FATAL);
         // One byte short of the second header's end, so that header does not fit whole.
         g_dev.cper_reported_size = kRecordLength + sizeof(jovsmi_cper_hdr_t) - 1;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "7:FATAL"},
      {"a header pointing before the data",
       [] {
         add_record(JOVSMI_CPER_SEV_FATAL);
         // The offset wraps to 200 bytes before the buffer; the only header is outside the data
         // and the text reads N/A.
         g_dev.cper_offsets[0] = static_cast<uint64_t>(-static_cast<int64_t>(kRecordLength));
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "N/A"},
      {"more than twelve identifiers",
       [] {
         add_record(JOVSMI_CPER_SEV_NON_FATAL_CORRECTED);
         // 13 identifiers from one record; the text stops at twelve.
         g_dev.qfids_per_record = 13;
         g_dev.qfid = 3;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS,
       "3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,"
       "3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED"},
      {"more data than fitted",
       [] {
         add_record(JOVSMI_CPER_SEV_NON_FATAL_CORRECTED);
         // MORE_DATA is still read as far as the data goes.
         g_dev.cper_status = JOVSMI_STATUS_MORE_DATA;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "7:CORRECTED"},
      {"records cannot be listed", [] { g_dev.cper_status = JOVSMI_STATUS_API_FAILED; },
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_API_FAILED, ""},
  };
  for (const RecordRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh device per row, since set_up appends to the record lists.
    g_dev = FakeDevice();
    row.set_up();
    kiv_field_value value;
    EXPECT_EQ(fetch(KIV_FI_QFID, &value), row.status);
    EXPECT_EQ(value.status, row.value_status);
    EXPECT_EQ(value.type, STRING);
    EXPECT_STREQ(value.value.str, row.text);
    // Only rows that handed a record on have a smallest buffer to check.
    if (g_dev.qfid_calls > 0) {
      EXPECT_GE(g_dev.smallest_qfid_buffer, sizeof(jovsmi_cper_hdr_t))
          << "a record was handed on with less than its header";
    }
  }
}

// 300 records claimed, more than the header array holds: only 256 go on, and the text is cut at
// 255 characters, far short of the 3071 that 256 entries of "7:CORRECTED," less the last comma
// would take.
TEST_F(ErrorRecordTest, ReadsNoFurtherThanItsHeaderArrayAndBuffer) {
  for (int i = 0; i < 300; ++i) add_record(JOVSMI_CPER_SEV_NON_FATAL_CORRECTED);
  g_dev.cper_reported_count = 300;
  // Large enough that no record falls outside the data, so only the header array limits the count.
  g_dev.cper_reported_size = 100000;
  kiv_field_value value;
  EXPECT_EQ(fetch(KIV_FI_QFID, &value), KIV_ST_OK);
  EXPECT_EQ(g_dev.qfid_calls, 256) << "only the headers the array holds";
  EXPECT_EQ(std::strlen(value.value.str), 255u);
  // rfind from position 0 is a starts-with test.
  EXPECT_EQ(std::string(value.value.str).rfind("7:CORRECTED,7:CORRECTED", 0), 0u);
}

// ---- event counters and the capability guard -------------------------------------------------

class EventCounterTest : public FetcherTest {
 protected:
  // Needs the capability in the permitted set; without it every counter case is skipped rather
  // than failed.
  void SetUp() override {
    FetcherTest::SetUp();
    if (!counter_capability_permitted()) {
      GTEST_SKIP() << "this process may not raise CAP_DAC_OVERRIDE";
    }
  }
};

// One counter's life: acquire creates and starts it, a second acquire is refused and keeps it,
// delete stops and destroys it, a second delete is refused, and the field then reads not
// available.
TEST_F(EventCounterTest, AcquireSecondAcquireDeleteDeleteAgain) {
  const KivFieldKey key{0, KIV_EVNT_TORV_0_BEATS_TX};
  // The first member, 1234, is what the field reads.
  g_dev.reading = {1234, 10, 10};

  EXPECT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_OK);
  ASSERT_EQ(g_dev.created.size(), 1u);
  EXPECT_EQ(g_dev.started, g_dev.created);
  kiv_field_value value;
  EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_OK);
  EXPECT_EQ(value.value.l_int, 1234);

  // Refused with KIV_ST_ALREADY_EXIST for the same key.
  EXPECT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_ALREADY_EXIST);
  EXPECT_EQ(g_dev.created.size(), 1u) << "the first counter is kept, no second one is made";
  EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_OK);

  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_OK);
  // Delete stops, then destroys, the one counter.
  EXPECT_EQ(g_dev.stopped, g_dev.created);
  EXPECT_EQ(g_dev.destroyed, g_dev.created);

  // Nothing left to delete; destroy is not called again.
  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_NOT_SUPPORTED);
  EXPECT_EQ(g_dev.destroyed.size(), 1u);
  EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
}

TEST_F(EventCounterTest, AnAllOnesCountIsNotAvailable) {
  const KivFieldKey key{0, KIV_EVNT_TORV_1_REQ_TX};
  ASSERT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_OK);
  // Set after the acquire, so only the read sees all ones.
  g_dev.reading = {UINT64_MAX, 10, 10};
  kiv_field_value value;
  EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(value.value.l_int, 0);
  // Deleted here so the counter is not left for the fixture's fetcher to release.
  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_OK);
}

struct AcquireFailureRow {
  const char* name;
  // GPU of the key; 5 lies past the table.
  uint32_t gpu;
  std::function<void()> set_up;
  // Status acquire must return.
  kiv_status_t status;
};

// No failed acquire leaves a library counter behind or hands the library a null handle.
void expect_failed_acquires_keep_nothing(KivMetricFetcherImpl& fetcher,
                                         const std::vector<AcquireFailureRow>& rows) {
  // Each row starts from a fresh device, applies its failure and expects its status, no counter
  // left behind, no null processor handle and, for GPU 0, no field reading.
  for (const AcquireFailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    g_dev = FakeDevice();
    row.set_up();
    // The same throughput event for every row, so a counter kept by one row would answer the next.
    const KivFieldKey key{row.gpu, KIV_EVNT_TORV_2_THRPUT};
    EXPECT_EQ(fetcher.acquire_smi_handle(key), row.status);
    EXPECT_EQ(g_dev.destroyed, g_dev.created) << "every counter created is destroyed again";
    EXPECT_EQ(g_dev.counter_null_handles, 0);
    // Only GPU 0 exists, so only it can be read back.
    if (row.gpu == 0) {
      kiv_field_value value;
      std::memset(&value, 0, sizeof(value));
      EXPECT_EQ(fetcher.fetch_smi_field(0, key.field_id, &value), KIV_ST_SMI_ERROR)
          << "no counter to read";
    }
  }
}

// Failures that come after the capability was raised.
TEST_F(EventCounterTest, AFailedCreateOrStartKeepsNothing) {
  // A creation failing with OUT_OF_RESOURCES must give KIV_ST_INSUFF_RESOURCES; a start failing
  // with NO_PERM must give KIV_ST_PERM_ERROR and destroy the counter already created.
  expect_failed_acquires_keep_nothing(
      fetcher_,
      {{"creation fails", 0, [] { g_dev.create_status = JOVSMI_STATUS_OUT_OF_RESOURCES; },
        KIV_ST_INSUFF_RESOURCES},
       {"start fails", 0, [] { g_dev.start_status = JOVSMI_STATUS_NO_PERM; },
        KIV_ST_PERM_ERROR}});
}

// ---- event counters up to the capability: no capability needed ------------------------------

using CounterSetUpTest = FetcherTest;

// A field that is no event gets KIV_ST_OK from acquire without a group check or counter, and
// delete then has nothing to release.
TEST_F(CounterSetUpTest, OtherFieldsHaveNoCounter) {
  const KivFieldKey key{0, KIV_FI_GPU_TEMP};
  EXPECT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_OK);
  EXPECT_EQ(g_dev.group_calls, 0);
  EXPECT_TRUE(g_dev.created.empty());
  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_NOT_SUPPORTED);
}

// Failures found before any counter exists: group unsupported, free counters unreadable or none,
// GPU not in the table; none needs the capability.
TEST_F(CounterSetUpTest, AFailedAcquireBeforeTheCapabilityKeepsNothing) {
  expect_failed_acquires_keep_nothing(
      fetcher_,
      {{"group not supported", 0, [] { g_dev.group_status = JOVSMI_STATUS_NOT_SUPPORTED; },
        KIV_ST_NOT_SUPPORTED},
       {"available counters unknown", 0,
        [] { g_dev.available_status = JOVSMI_STATUS_API_FAILED; }, KIV_ST_UNKNOWN_ERROR},
       {"no counter available", 0, [] { g_dev.available = 0; }, KIV_ST_INSUFF_RESOURCES},
       {"GPU not in the table", 5, [] {}, KIV_ST_UNKNOWN_ERROR}});
}

// Runs in a child process of its own, which gives up the capability for good first: even root
// then cannot raise it, and the acquire must say so instead of creating a counter.
void acquire_without_the_capability_scenario(KivMetricFetcherImpl& fetcher) {
  std::string failures;
  // A failed drop is recorded but the scenario goes on, so every other failure is reported too.
  if (!drop_capability_for_good(CAP_DAC_OVERRIDE)) failures += "capability still raisable; ";
  ::testing::internal::CaptureStdout();
  const kiv_status_t status = fetcher.acquire_smi_handle({0, KIV_EVNT_TORV_0_NOP_TX});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only a permission error passes.
  if (status != KIV_ST_PERM_ERROR) {
    failures += "acquire gave " + std::to_string(status) + " instead of KIV_ST_PERM_ERROR; ";
  }
  // No counter may exist after the refused capability.
  if (!g_dev.created.empty()) failures += "a counter was created; ";
  // All three lines must reach level 0: the capability failure, the counter set-up failure and the
  // handle failure.
  for (const char* line : {"Failed to acquire required capabilities. Errno ",
                           "Failed to init SMI counter. Return:14",
                           "Error in getting event counter handle: 14"}) {
    if (!logged_at_level0(out, line)) failures += std::string("no level-0 line \"") + line + "\"; ";
  }
  kiv_field_value value;
  std::memset(&value, 0, sizeof(value));
  // The refused acquire must leave the field without a counter.
  if (fetcher.fetch_smi_field(0, KIV_EVNT_TORV_0_NOP_TX, &value) != KIV_ST_SMI_ERROR ||
      value.status != JOVSMI_STATUS_NOT_SUPPORTED) {
    failures += "a counter field reads without a counter; ";
  }
  // Never returns: the child exits with its verdict.
  end_scenario(failures);
}

TEST_F(CounterSetUpTest, WithoutTheCapabilityAcquireIsAPermissionError) {
  // The threadsafe style starts the child by re-executing the program up to this case, so the
  // child's fixture and fetcher are its own and the capability drop never reaches the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(acquire_without_the_capability_scenario(fetcher_), ::testing::ExitedWithCode(0),
              "scenario passed");
}

// A stop failing with NO_PERM is reported as KIV_ST_PERM_ERROR, yet the counter is destroyed and
// forgotten: a second delete finds nothing and destroy runs once.
TEST_F(EventCounterTest, AFailedStopStillReleasesTheCounter) {
  const KivFieldKey key{0, KIV_EVNT_TORV_1_NOP_TX};
  ASSERT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_OK);
  g_dev.stop_status = JOVSMI_STATUS_NO_PERM;
  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_PERM_ERROR);
  EXPECT_EQ(g_dev.destroyed, g_dev.created);
  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_NOT_SUPPORTED);
  EXPECT_EQ(g_dev.destroyed.size(), 1u);
}

// A fetcher destroyed with two live counters stops and destroys both.
TEST_F(EventCounterTest, DestroyingTheFetcherReleasesItsCounters) {
  {
    KivMetricFetcherImpl fetcher;
    ASSERT_EQ(fetcher.acquire_smi_handle({0, KIV_EVNT_TORV_0_NOP_TX}), KIV_ST_OK);
    ASSERT_EQ(fetcher.acquire_smi_handle({0, KIV_EVNT_TORV_5_THRPUT}), KIV_ST_OK);
    // Nothing is released while the fetcher lives.
    EXPECT_TRUE(g_dev.destroyed.empty());
  }
  EXPECT_EQ(g_dev.stopped, g_dev.created);
  EXPECT_EQ(g_dev.destroyed, g_dev.created);
  EXPECT_EQ(g_dev.created.size(), 2u);
}

// Throughput is the count times 32 bytes over the running time: 1000 × 32 = 32000 bytes in 2 s is
// 16000; a running time of 0 gives 0; a product past INT64_MAX saturates.
TEST_F(EventCounterTest, ThroughputIsBytesPerSecondOfRunningTime) {
  const KivFieldKey key{0, KIV_EVNT_TORV_0_THRPUT};
  ASSERT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_OK);
  struct Row {
    jovsmi_counter_value_t reading;
    int64_t bytes_per_second;
  } rows[] = {
      {{1000, 2000000000, 2000000000}, 16000},  // 1000 beats of 32 bytes in 2 s
      {{5, 0, 0}, 0},                           // not running yet
      {{UINT64_MAX - 1, 1, 1}, INT64_MAX},      // saturates instead of wrapping
  };
  // The same counter is read with each reading in turn.
  for (const Row& row : rows) {
    g_dev.reading = row.reading;
    kiv_field_value value;
    EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_OK) << "count " << row.reading.value;
    EXPECT_EQ(value.value.l_int, row.bytes_per_second) << "count " << row.reading.value;
  }
}

TEST(CapabilityTest, GetCapabilityNeedsAResult) {
  // A null result pointer is refused with -1.
  EXPECT_EQ(GetCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, nullptr), -1);
}

// The guard leaves the effective set as it found it, whether or not the capability was in it.
TEST(CapabilityTest, AGuardLeavesTheCapabilityAsItWas) {
  if (!counter_capability_permitted()) GTEST_SKIP() << "CAP_DAC_OVERRIDE cannot be raised here";
  // Gives the effective set back as the case found it, also when an assertion ends the case.
  struct Restore {
    bool original = false;
    ~Restore() {
      const int error = ModifyCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, original);
      EXPECT_EQ(error, 0) << "the original capabilities could not be restored";
    }
  } restore;
  ASSERT_EQ(GetCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, &restore.original), 0);
  // Four runs: the bit on or off before the guard, and the guard relinquished or left to its
  // destructor.
  for (bool before : {true, false}) {
    for (bool relinquish : {false, true}) {
      SCOPED_TRACE(std::string(before ? "effective" : "not effective") + " before, " +
                   (relinquish ? "relinquished" : "left to the destructor"));
      // Sets the bit's starting state for this run.
      ASSERT_EQ(ModifyCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, before), 0);
      {
        // The guard must hold the capability effective while it lives.
        ScopedCapability guard(CAP_DAC_OVERRIDE, CAP_EFFECTIVE);
        EXPECT_EQ(guard.error(), 0);
        bool during = false;
        ASSERT_EQ(GetCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, &during), 0);
        EXPECT_TRUE(during);
        if (relinquish) {
          guard.Relinquish();
          EXPECT_EQ(guard.error(), 0);
        }
      }
      // Starts opposite to the expected value so a GetCapability that writes nothing fails the
      // comparison.
      bool after = !before;
      ASSERT_EQ(GetCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, &after), 0);
      EXPECT_EQ(after, before);
    }
  }
}

// ---- PCIe throughput worker -----------------------------------------------------------------

using PcieWorkerTest = FetcherTest;

// The first fetch of a PCIe figure finds nothing cached: it reads not available, time-stamped, and
// queues a refresh; once the worker has run, both directions read from one library call.
TEST_F(PcieWorkerTest, FirstFetchQueuesLaterFetchesReadTheCache) {
  g_pci_sent = 1500;
  g_pci_received = 2000;
  kiv_field_value value;
  EXPECT_EQ(fetch(KIV_FI_PCIE_TX, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
  EXPECT_NE(value.ts, 0u);

  // Polls until the worker's refresh lands in the cache.
  ASSERT_TRUE(eventually([&] { return fetch(KIV_FI_PCIE_TX, &value) == KIV_ST_OK; }));
  EXPECT_EQ(value.field_id, KIV_FI_PCIE_TX);
  EXPECT_EQ(value.value.l_int, 1500);
  EXPECT_EQ(fetch(KIV_FI_PCIE_RX, &value), KIV_ST_OK);
  EXPECT_EQ(value.field_id, KIV_FI_PCIE_RX);
  EXPECT_EQ(value.value.l_int, 2000);
  // Both figures come from the one call's sent and received.
  EXPECT_EQ(g_pci_calls.load(), 1) << "one refresh fills both fields";
}

// Freshness is judged on the fetcher's monotonic clock alone: a clock that stands still keeps a
// refresh fresh however long the case takes, and 30 s on it expire the refresh.
TEST_F(PcieWorkerTest, ARefreshStaysFreshForThirtySecondsOfTheMonotonicClock) {
  // Starts at 5000000 ms and moves only when the case moves it; shared with the clock function the
  // fetcher keeps.
  auto clock_ms = std::make_shared<std::atomic<uint64_t>>(5000000);
  // The fetcher reads this function as its monotonic clock in ms.
  KivMetricFetcherImpl fetcher([clock_ms] { return clock_ms->load(); });
  auto fetch_tx = [&fetcher](kiv_field_value* value) {
    std::memset(value, 0, sizeof(*value));
    return fetcher.fetch_smi_field(0, KIV_FI_PCIE_TX, value);
  };
  g_pci_sent = 1500;
  kiv_field_value value;
  EXPECT_EQ(fetch_tx(&value), KIV_ST_SMI_ERROR);
  ASSERT_TRUE(eventually([&] { return fetch_tx(&value) == KIV_ST_OK; }));
  EXPECT_EQ(value.value.l_int, 1500);
  ASSERT_EQ(g_pci_calls.load(), 1);

  // A figure only a new refresh would pick up, so a stale read would show 1600.
  g_pci_sent = 1600;
  *clock_ms += 29999;
  // 29999 ms after the refresh the figure is still fresh and no call is made.
  EXPECT_EQ(fetch_tx(&value), KIV_ST_OK) << "fresh until 30000 ms have passed";
  EXPECT_EQ(value.value.l_int, 1500);
  EXPECT_EQ(g_pci_calls.load(), 1);

  *clock_ms += 1;
  // At 30000 ms the cached figure is no longer returned; the fetch only queues a refresh.
  EXPECT_EQ(fetch_tx(&value), KIV_ST_SMI_ERROR) << "stale at 30000 ms: only a refresh is queued";
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
  ASSERT_TRUE(eventually([&] { return fetch_tx(&value) == KIV_ST_OK; }));
  EXPECT_EQ(value.value.l_int, 1600);
  // The second refresh read the new figure.
  EXPECT_EQ(g_pci_calls.load(), 2);
}

// An all-ones sent figure makes TX not available while RX keeps its 2000, both from one cached
// refresh.
TEST_F(PcieWorkerTest, AnAllOnesFigureIsNotAvailableAndSparesTheOther) {
  g_pci_sent = UINT64_MAX;
  g_pci_received = 2000;
  kiv_field_value value;
  // Result ignored: this first fetch only queues the refresh.
  fetch(KIV_FI_PCIE_RX, &value);
  ASSERT_TRUE(eventually([&] { return fetch(KIV_FI_PCIE_RX, &value) == KIV_ST_OK; }));
  EXPECT_EQ(value.value.l_int, 2000);
  EXPECT_EQ(fetch(KIV_FI_PCIE_TX, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(value.value.l_int, 0);
  EXPECT_EQ(g_pci_calls.load(), 1) << "the failed figure is cached like any other";
}

// A refresh failing with API_FAILED is cached as that status for both fields, with no further
// library call.
TEST_F(PcieWorkerTest, AFailedRefreshIsCachedForBothFields) {
  g_pci_status = JOVSMI_STATUS_API_FAILED;
  kiv_field_value value;
  fetch(KIV_FI_PCIE_RX, &value);
  // Polls until the cached failure appears; until then the value reads NOT_SUPPORTED.
  ASSERT_TRUE(eventually([&] {
    fetch(KIV_FI_PCIE_RX, &value);
    return value.status == JOVSMI_STATUS_API_FAILED;
  }));
  EXPECT_EQ(fetch(KIV_FI_PCIE_TX, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, JOVSMI_STATUS_API_FAILED);
  EXPECT_EQ(g_pci_calls.load(), 1);
}

// The first refresh throws; the worker must keep running, and the next refresh reads 77, two
// library calls in all.
TEST_F(PcieWorkerTest, TheWorkerSurvivesAnExceptionInARefresh) {
  g_pci_throws = 1;
  g_pci_sent = 77;
  kiv_field_value value;
  fetch(KIV_FI_PCIE_TX, &value);
  ASSERT_TRUE(eventually([&] { return fetch(KIV_FI_PCIE_TX, &value) == KIV_ST_OK; }))
      << "no refresh ran after the exception";
  EXPECT_EQ(value.value.l_int, 77);
  EXPECT_EQ(g_pci_calls.load(), 2);
}

// The worker's own lookup fails while the fetching thread's succeeds: the refresh is cached as
// failed with the lookup's status and the library never sees a null handle.
TEST_F(PcieWorkerTest, ARefreshWhoseLookupFailsDoesNotCallTheLibrary) {
  // With the placeholder listed and g_gpu visible to the main thread only, the worker's listing
  // has only the placeholder at index 0 while the fetch's lookup finds GPU 0.
  g_with_placeholder = true;
  g_gpu_listed_to_main_only = true;
  set_flat_gpu_table_retry_period(std::chrono::milliseconds(0));
  kiv_field_value value;
  fetch(KIV_FI_PCIE_TX, &value);
  // Polls until a status other than the not-yet-refreshed NOT_SUPPORTED is cached.
  ASSERT_TRUE(eventually([&] {
    fetch(KIV_FI_PCIE_TX, &value);
    return value.status != JOVSMI_STATUS_NOT_SUPPORTED;
  }));
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_FOUND);
  // No call reached the library's throughput query at all, null or otherwise.
  EXPECT_EQ(g_pci_calls.load(), 0);
  EXPECT_EQ(g_pci_null_handles.load(), 0);
}

// A queued refresh belongs to the fetch that queued it: a later failing fetch of another field
// still reports its failure at level 0.
TEST_F(PcieWorkerTest, AQueuedRefreshDoesNotHideALaterFailure) {
  // Only VRAM's total fails, which the free-memory field needs.
  g_dev.memory[JOVSMI_MEM_TYPE_VRAM].total_status = JOVSMI_STATUS_API_FAILED;
  kiv_field_value value;
  ::testing::internal::CaptureStdout();
  // Queues a PCIe refresh and reads not available.
  EXPECT_EQ(fetch(KIV_FI_PCIE_RX, &value), KIV_ST_SMI_ERROR);
  // This failure is unrelated to the queued refresh and must still log its own level-0 line.
  EXPECT_EQ(fetch(KIV_FI_GPU_MEMORY_FREE, &value), KIV_ST_SMI_ERROR);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Fail to fetch 0:KIV_FI_GPU_MEMORY_FREE with tsmi error code 7"),
            std::string::npos)
      << out;
}

// A monotonic clock for the fetcher that stands still unless moved. While `ages` is set every
// reading is a whole cache lifetime later than the one before: each refresh then outlasts the
// lifetime, so none finds the entries that an earlier one refreshed still fresh.
struct AgingClock {
  // Starts at 5000000 ms.
  std::atomic<uint64_t> ms{5000000};
  // While set, each read adds kPcieLifetimeMs before returning.
  std::atomic<bool> ages{false};
};

// The 30000 ms freshness lifetime seen in the freshness case.
constexpr uint64_t kPcieLifetimeMs = 30000;
constexpr uint32_t kFetchedGpus = 3;  // GPUs 0 to 2 are fetched on every pass
constexpr uint32_t kLastGpu = 3;      // queued after the passes, so it refreshes after them all
// 1000 passes × 3 GPUs × 2 fields is 6000 fetches of stale entries while GPU 0's refresh hangs.
constexpr int kHungPasses = 1000;

// How the waiting refreshes end once the query returns: with a value, a failure status or an
// exception.
enum class RefreshEnd { kValue, kFailureStatus, kException };

// While the library's query hangs, every pass finds the PCIe entries of its GPUs stale. At most
// one refresh per GPU may wait meanwhile, whatever the refreshes end in once the query returns;
// the queue must not grow with the passes. Afterwards every GPU refreshes again, once per
// lifetime.
TEST_F(PcieWorkerTest, AHangingQueryKeepsOneRefreshWaitingPerGpu) {
  // Each row runs the whole scenario with one way for the waiting refreshes to end.
  const struct {
    const char* name;
    RefreshEnd end;
  } rows[] = {
      {"refreshes that read a value", RefreshEnd::kValue},
      {"refreshes that fail with a status", RefreshEnd::kFailureStatus},
      {"refreshes that throw", RefreshEnd::kException},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reset_fakes();
    // GPUs 0 to 3; only 0 to 2 are fetched in the passes.
    g_extra_gpus = 3;  // GPUs 0 to 3
    auto clock = std::make_shared<AgingClock>();
    // Each row's fetcher gets its own clock; while aging, a read returns a value one lifetime past
    // the last.
    KivMetricFetcherImpl fetcher([clock]() -> uint64_t {
      return clock->ages ? clock->ms += kPcieLifetimeMs : clock->ms.load();
    });
    // A case that ends early must not leave the fetcher's destructor waiting on a held query.
    struct ReleaseQueries {
      // Declared after the fetcher, so it runs first on every exit and no held query keeps the
      // fetcher's destructor waiting.
      ~ReleaseQueries() {
        g_pci_hold = false;
        g_pci_hold_gpu = nullptr;
      }
    } release_queries;
    kiv_field_value value;
    // Shares one value, so checks after a call see that call's result.
    auto fetch = [&fetcher, &value](uint32_t gpu, kiv_field_t field) {
      std::memset(&value, 0, sizeof(value));
      return fetcher.fetch_smi_field(gpu, field, &value);
    };
    // True only when every GPU, the last included, reads both figures as given.
    auto every_gpu_reads = [&fetch, &value](int64_t sent, int64_t received) {
      for (uint32_t gpu = 0; gpu <= kLastGpu; ++gpu) {
        if (fetch(gpu, KIV_FI_PCIE_TX) != KIV_ST_OK || value.value.l_int != sent) return false;
        if (fetch(gpu, KIV_FI_PCIE_RX) != KIV_ST_OK || value.value.l_int != received) return false;
      }
      return true;
    };
    // Per-GPU call counts from jovsmi_get_gpu_pci_throughput.
    auto calls_of = [](uint32_t gpu) { return g_pci_calls_of[gpu].load(); };

    g_pci_sent = 1000;
    g_pci_received = 1500;
    // Warm-up: every GPU gets a fresh, cached refresh.
    ASSERT_TRUE(eventually([&] { return every_gpu_reads(1000, 1500); }));
    int before[kLastGpu + 1];
    // Call counts after the warm-up; later checks count from here.
    for (uint32_t gpu = 0; gpu <= kLastGpu; ++gpu) before[gpu] = calls_of(gpu);

    // Every entry goes stale and GPU 0's refresh hangs in the query.
    g_pci_hold = true;
    // One lifetime later every cached entry is stale.
    clock->ms += kPcieLifetimeMs;
    // Queues GPU 0's refresh, which then hangs in the held query.
    fetch(0, KIV_FI_PCIE_TX);
    ASSERT_TRUE(eventually([&] { return calls_of(0) == before[0] + 1; }))
        << "GPU 0's refresh never reached the query";
    int answered = 0;
    // Every one of these fetches logs that it got no value; thousands of such lines tell nothing.
    ::testing::internal::CaptureStdout();
    // Every stale fetch must answer not available with 0; the call counts after the release show
    // that the passes left at most one refresh waiting per GPU.
    for (int pass = 0; pass < kHungPasses; ++pass) {
      for (uint32_t gpu = 0; gpu < kFetchedGpus; ++gpu) {
        for (kiv_field_t field : {KIV_FI_PCIE_TX, KIV_FI_PCIE_RX}) {
          const kiv_status_t st = fetch(gpu, field);
          // Counts every fetch that answered with anything but not available and 0.
          if (st != KIV_ST_SMI_ERROR || value.status != JOVSMI_STATUS_NOT_SUPPORTED ||
              value.value.l_int != 0) {
            ++answered;
          }
        }
      }
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answered, 0) << "fetches while the refreshes waited gave a value or another status";
    // Queued after every pass, so its refresh runs after any that waited.
    fetch(kLastGpu, KIV_FI_PCIE_TX);

    // Released, every refresh that waited reaches the query; the last GPU's marks the end.
    if (row.end == RefreshEnd::kFailureStatus) g_pci_status = JOVSMI_STATUS_API_FAILED;
    // Every refresh throws from now on.
    if (row.end == RefreshEnd::kException) g_pci_throws = INT_MAX;
    // GPU 3's query is held, so its refresh stays in progress while the counts are checked.
    g_pci_hold_gpu = &g_extra[kLastGpu - 1];
    // Every clock read now lands a lifetime later, so no refresh finds an entry left fresh by an
    // earlier one.
    clock->ages = true;
    // Releases GPU 0's hanging query and with it the queue.
    g_pci_hold = false;
    // GPU 3's call reaching the query shows every refresh queued before it has run.
    ASSERT_TRUE(eventually([&] { return calls_of(kLastGpu) == before[kLastGpu] + 1; }))
        << "the refreshes that waited were not all run within 5 s";
    for (uint32_t gpu = 0; gpu < kFetchedGpus; ++gpu) {
      // One call per GPU since the warm-up: GPU 0's that hung, and one each for GPUs 1 and 2
      // however many passes found them stale.
      EXPECT_EQ(calls_of(gpu) - before[gpu], 1)
          << "GPU " << gpu << ": refreshes that waited behind the hanging query";
    }

    // The GPUs whose refresh ended, however it ended, refresh again; the last GPU's ends well.
    clock->ages = false;
    clock->ms += kPcieLifetimeMs;
    g_pci_status = JOVSMI_STATUS_SUCCESS;
    g_pci_throws = 0;
    g_pci_sent = 2000;
    g_pci_received = 2500;
    // Releases GPU 3's held query.
    g_pci_hold_gpu = nullptr;
    // Every GPU, GPU 3 included, must refresh again and read the new figures, whichever way the
    // waiting refreshes ended.
    EXPECT_TRUE(eventually([&] { return every_gpu_reads(2000, 2500); }))
        << "not every GPU refreshed after the query returned";

    // And once more when those refreshes go stale: one refresh per GPU.
    for (uint32_t gpu = 0; gpu <= kLastGpu; ++gpu) before[gpu] = calls_of(gpu);
    // One more lifetime: every entry stale again.
    clock->ms += kPcieLifetimeMs;
    g_pci_sent = 3000;
    g_pci_received = 3500;
    EXPECT_TRUE(eventually([&] { return every_gpu_reads(3000, 3500); }))
        << "not every GPU refreshed when its fields went stale";
    for (uint32_t gpu = 0; gpu <= kLastGpu; ++gpu) {
      // Exactly one call per GPU in that lifetime.
      EXPECT_EQ(calls_of(gpu) - before[gpu], 1) << "GPU " << gpu << ": refreshes of one lifetime";
    }
  }
}

// While the worker is inside the library query, destroying the fetcher must not return; it returns
// once the query is released.
TEST_F(PcieWorkerTest, DestroyingAFetcherWaitsForARunningRefresh) {
  g_pci_hold = true;
  // Heap-allocated so another thread can delete it while this one watches.
  KivMetricFetcherImpl* fetcher = new KivMetricFetcherImpl();
  kiv_field_value value;
  std::memset(&value, 0, sizeof(value));
  fetcher->fetch_smi_field(0, KIV_FI_PCIE_TX, &value);
  // If the refresh never reaches the query, the hold is lifted and the fetcher deleted before
  // failing, so nothing is left waiting.
  if (!eventually([] { return g_pci_calls.load() == 1; })) {
    g_pci_hold = false;
    delete fetcher;
    FAIL() << "the refresh never started";
  }
  std::atomic<bool> destroyed(false);
  // Deletes on its own thread so this one can check the destructor has not returned.
  std::thread destroyer([&] {
    delete fetcher;
    destroyed = true;
  });
  // 50 ms in which a destructor that does not wait would already have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load()) << "the destructor returned while its worker was in the library";
  g_pci_hold = false;
  // After the release the destructor returns and the join completes.
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

// ---- bulk fetch over several GPUs -------------------------------------------------------------

using BulkFetchTest = FetcherTest;

// Six requests over GPUs 0 to 3: results must come grouped by GPU in index order, leaving out GPU
// 3, which is not in the table, and GPU 1's power, which is not available; four results in all.
TEST_F(BulkFetchTest, ResultsComeByGpuAndLeaveOutOnlyWhatIsMissing) {
  g_extra_gpus = 2;  // GPUs 0, 1 and 2
  for (FakeGpu* gpu : {&g_gpu, &g_extra[0], &g_extra[1]}) {
    gpu->metrics.average_socket_power = 100;
    gpu->metrics.average_gfx_activity = 50;
  }
  g_extra[1].metrics.average_socket_power = 120;
  // Both power members of GPU 1 read the 16-bit all-ones pattern, so it has no power figure.
  g_extra[0].metrics.average_socket_power = 0xFFFF;  // GPU 1 has no power reading
  g_extra[0].metrics.current_socket_power = 0xFFFF;
  kiv_gpu_field_t fields[] = {{2, KIV_FI_POWER_USAGE}, {0, KIV_FI_GPU_UTIL},
                              {1, KIV_FI_POWER_USAGE}, {3, KIV_FI_POWER_USAGE},
                              {1, KIV_FI_GPU_UTIL},    {0, KIV_FI_POWER_USAGE}};
  std::vector<kiv_gpu_field_value_t> results;
  ASSERT_EQ(fetcher_.bulk_fetch_smi_fields(fields, 6, results), KIV_ST_OK);
  const std::pair<uint32_t, kiv_field_t> expected[] = {{0, KIV_FI_GPU_UTIL},
                                                       {0, KIV_FI_POWER_USAGE},
                                                       {1, KIV_FI_GPU_UTIL},
                                                       {2, KIV_FI_POWER_USAGE}};
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].gpu_index, expected[i].first) << "result " << i;
    EXPECT_EQ(results[i].field_value.field_id, expected[i].second) << "result " << i;
  }
  // GPU 2's 120 is expected as 120000000.
  EXPECT_EQ(results[3].field_value.value.l_int, 120000000);
}

// Runs in a child process of its own: the failed metrics call turns the bulk path off for the
// rest of the process.
void failed_second_gpu_scenario(KivMetricFetcherImpl& fetcher) {
  // GPU 1's metrics call fails; the bulk fetch must return KIV_ST_NOT_SUPPORTED and leave the
  // results exactly as passed in, without GPU 0's result added.
  g_extra_gpus = 1;
  g_gpu.metrics.average_gfx_activity = 50;
  g_metrics_failing_gpu = &g_extra[0];
  kiv_gpu_field_t fields[] = {{0, KIV_FI_GPU_UTIL}, {1, KIV_FI_GPU_UTIL}};
  // One entry marked with GPU index 7 tells an untouched vector from a cleared or extended one.
  std::vector<kiv_gpu_field_value_t> results(1);
  results[0].gpu_index = 7;
  std::string failures;
  if (fetcher.bulk_fetch_smi_fields(fields, 2, results) != KIV_ST_NOT_SUPPORTED) {
    failures += "not KIV_ST_NOT_SUPPORTED; ";
  }
  if (results.size() != 1 || results[0].gpu_index != 7) {
    failures += "not exactly the caller's entry: GPU 0's result was kept or the entry lost; ";
  }
  end_scenario(failures);
}

TEST_F(BulkFetchTest, AFailedMetricsCallTakesBackOnlyThisCallsResults) {
  // Runs in a child so the bulk path stays on for every other case; the threadsafe style
  // re-executes the program for it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failed_second_gpu_scenario(fetcher_), ::testing::ExitedWithCode(0),
              "scenario passed");
}

// ---- device readings whose library figures need care ------------------------------------------

using DeviceReadingsTest = FetcherTest;

// A record with only the status set, zeros elsewhere.
jovsmi_retired_page_record_t page(jovsmi_memory_page_status_t status) {
  jovsmi_retired_page_record_t record;
  std::memset(&record, 0, sizeof(record));
  record.status = status;
  return record;
}

// Room is made for at most 65536 records; a larger claimed count is not read at all.
TEST_F(DeviceReadingsTest, PendingPagesCountOnlyTheRecordsReturned) {
  struct Row {
    const char* name;
    uint32_t first_count;
    // Count the filling call reports back.
    uint32_t second_count;
    // Whether the reading exists; false for claimed counts past 65536.
    bool available;
    // Pending pages expected among the records returned.
    int64_t pending;
  } rows[] = {
      {"both calls agree", 3, 3, true, 2},
      {"the fill lowers the count", 3, 1, true, 1},
      {"the fill reports more than the array holds", 3, 1000, true, 2},
      {"no retired page", 0, 0, true, 0},
      {"a claimed count at the bound", 65536, 3, true, 2},
      {"a claimed count past the bound", 65537, 3, false, 0},
      {"a claimed count near 2^32", 0xFFFFFFFE, 3, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two of three records pending, one reserved: all three returned give 2; a fill reporting 1
    // gives 1, and one reporting 1000 gives 2, limited to the 3 records held.
    g_dev.pages = {page(JOVSMI_MEM_PAGE_STATUS_PENDING), page(JOVSMI_MEM_PAGE_STATUS_RESERVED),
                   page(JOVSMI_MEM_PAGE_STATUS_PENDING)};
    g_dev.pages_first_count = row.first_count;
    g_dev.pages_second_count = row.second_count;
    ::testing::internal::CaptureStdout();
    if (row.available) {
      expect_reading(KIV_HEALTH_PENDING_PAGE_NUM, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, row.pending);
    } else {
      expect_reading(KIV_HEALTH_PENDING_PAGE_NUM, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED,
                     0);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The warning with the claimed count must appear exactly for the rows over the bound.
    EXPECT_EQ(logged_at(out, "WARN", "Retired page count " + std::to_string(row.first_count) +
                                         " of GPU 0 exceeds 65536 records"),
              !row.available)
        << out;
  }
}

// Free memory is total minus used, floored at 0: VRAM 100 - 30 = 70, visible VRAM used 150 against
// 100 gives 0, and GTT free fails with its usage query's status.
TEST_F(DeviceReadingsTest, MemoryFiguresNeverWrap) {
  g_dev.memory[JOVSMI_MEM_TYPE_VRAM] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, 100, 30};
  g_dev.memory[JOVSMI_MEM_TYPE_VIS_VRAM] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, 100, 150};
  g_dev.memory[JOVSMI_MEM_TYPE_GTT] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_API_FAILED, 100, 0};
  struct Row {
    kiv_field_t field;
    kiv_status_t status;
    int32_t value_status;
    int64_t bytes;
  } rows[] = {
      {KIV_FI_GPU_MEMORY_FREE, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 70},
      {KIV_FI_GPU_VIS_VRAM_TOTAL, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 100},
      {KIV_FI_GPU_VIS_VRAM_USED, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 150},
      {KIV_FI_GPU_VIS_VRAM_FREE, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 0},  // used ahead of total
      {KIV_FI_GPU_GTT_FREE, KIV_ST_SMI_ERROR, JOVSMI_STATUS_API_FAILED, 0},
  };
  for (const Row& row : rows) {
    expect_reading(row.field, row.status, row.value_status, row.bytes);
  }
}

// Each figure decides only for the fields made of it.
TEST_F(DeviceReadingsTest, AFigureTheLibraryCannotGiveSpoilsOnlyTheFieldsMadeOfIt) {
  // Visible VRAM used and GTT total are all ones: each spoils the fields built from it while the
  // other figure of its type still reads.
  g_dev.memory[JOVSMI_MEM_TYPE_VIS_VRAM] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, 100,
                                            UINT64_MAX};
  g_dev.memory[JOVSMI_MEM_TYPE_GTT] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, UINT64_MAX,
                                       40};
  struct Row {
    kiv_field_t field;
    kiv_status_t status;
    int32_t value_status;
    int64_t bytes;
  } rows[] = {
      {KIV_FI_GPU_VIS_VRAM_TOTAL, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 100},
      {KIV_FI_GPU_VIS_VRAM_USED, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {KIV_FI_GPU_VIS_VRAM_FREE, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {KIV_FI_GPU_GTT_TOTAL, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {KIV_FI_GPU_GTT_USED, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 40},
      {KIV_FI_GPU_GTT_FREE, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
  };
  for (const Row& row : rows) {
    expect_reading(row.field, row.status, row.value_status, row.bytes);
  }
}

// Each member of the metrics record at its own width: all ones there is not available, the
// same bits in a wider member are a value.
TEST_F(DeviceReadingsTest, MetricsFieldsReadTheirMemberAtItsWidth) {
  // Each row sets members of a zeroed metrics record and reads the field made of them.
  struct Row {
    const char* name;
    kiv_field_t field;
    std::function<void(jovsmi_gpu_metrics_t&)> set;
    kiv_status_t status;
    int32_t value_status;
    int64_t value;
  };
  const Row rows[] = {
      {"64-bit member", KIV_FI_PCIE_BANDWIDTH, [](jovsmi_gpu_metrics_t& m) {
         m.pcie_bandwidth_inst = 12345;
         m.pcie_bandwidth_acc = 99;
       }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 12345},
      {"64-bit member all ones", KIV_FI_PCIE_BANDWIDTH,
       [](jovsmi_gpu_metrics_t& m) { m.pcie_bandwidth_inst = UINT64_MAX; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"32-bit member all ones", KIV_FI_PCIE_NAK_RCVD_COUNT_ACC,
       [](jovsmi_gpu_metrics_t& m) { m.pcie_nak_rcvd_count_acc = 0xFFFFFFFF; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"16 bits set in a 32-bit member", KIV_FI_PCIE_NAK_SENT_COUNT_ACC,
       [](jovsmi_gpu_metrics_t& m) { m.pcie_nak_sent_count_acc = 0xFFFF; }, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, 0xFFFF},
      {"busy of the first compute die", KIV_FI_GPU_GFX_BUSY_INST, [](jovsmi_gpu_metrics_t& m) {
         m.xcp_stats[0].gfx_busy_inst[0] = 37;
         m.xcp_stats[0].gfx_busy_inst[1] = 90;
         m.xcp_stats[1].gfx_busy_inst[0] = 91;
       }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 37},
      {"16-bit decoder busy all ones", KIV_FI_GPU_VCN_BUSY_INST,
       [](jovsmi_gpu_metrics_t& m) { m.xcp_stats[0].vcn_busy[0] = 0xFFFF; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"image decoder busy", KIV_FI_GPU_JPEG_BUSY_INST,
       [](jovsmi_gpu_metrics_t& m) { m.xcp_stats[0].jpeg_busy[0] = 12; }, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, 12},
      {"read traffic of one link", KIV_FI_TORV_3_READ_KB, [](jovsmi_gpu_metrics_t& m) {
         m.torv_read_data_acc[3] = 300;
         m.torv_write_data_acc[3] = 999;
       }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 300},
      {"write traffic of the last link", KIV_FI_TORV_7_WRITE_KB, [](jovsmi_gpu_metrics_t& m) {
         m.torv_write_data_acc[7] = 700;
         m.torv_read_data_acc[7] = 1;
       }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 700},
      {"link totals add up every link", KIV_FI_TORV_TOTAL_WRITE_KB, [](jovsmi_gpu_metrics_t& m) {
         // 1 + 2 + ... + 8 = 36, the sum when there are eight links; the read total's 1000 does
         // not count.
         for (int i = 0; i < JOVSMI_MAX_NUM_TORV_LINKS; ++i) m.torv_write_data_acc[i] = i + 1;
         m.torv_read_data_acc[0] = 1000;
       }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 36},
      {"link totals leave out links that read all ones", KIV_FI_TORV_TOTAL_READ_KB,
       [](jovsmi_gpu_metrics_t& m) {
         for (uint64_t& link : m.torv_read_data_acc) link = UINT64_MAX;
         m.torv_read_data_acc[2] = 5;
       }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 5},
      {"link totals saturate instead of turning negative", KIV_FI_TORV_TOTAL_READ_KB,
       [](jovsmi_gpu_metrics_t& m) {
         // 2^63 + 2^63 is 2^64, which would wrap to 0; the total saturates at INT64_MAX.
         m.torv_read_data_acc[0] = uint64_t{1} << 63;
         m.torv_read_data_acc[1] = uint64_t{1} << 63;
       }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, INT64_MAX},
      {"link totals when every link reads all ones", KIV_FI_TORV_TOTAL_WRITE_KB,
       [](jovsmi_gpu_metrics_t& m) {
         // No link gives a figure, so the total is not available.
         for (uint64_t& link : m.torv_write_data_acc) link = UINT64_MAX;
       }, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"link totals when every link reads 0", KIV_FI_TORV_TOTAL_READ_KB,
       [](jovsmi_gpu_metrics_t& m) { m.torv_write_data_acc[0] = 10; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Zeroes the whole record per row so no member set by one row feeds the next.
    std::memset(&g_gpu.metrics, 0, sizeof(g_gpu.metrics));
    row.set(g_gpu.metrics);
    expect_reading(row.field, row.status, row.value_status, row.value);
  }
}

// The board position is the one identifier whose 32 bits of ones are a value. A failed call
// leaves the library's status in most fields; the busy percent and the health fields hold the
// service's status instead (NO_PERM, 10, becomes KIV_ST_PERM_ERROR, 14).
TEST_F(DeviceReadingsTest, ReadingsTheirNotAvailablePatternsAndStatuses) {
  struct Row {
    const char* name;
    kiv_field_t field;
    std::function<void(FakeDevice&)> set;
    kiv_status_t status;
    int32_t value_status;
    int64_t value;
  };
  const Row rows[] = {
      {"board position", KIV_FI_OAM_ID, [](FakeDevice& d) { d.asic.oam_id = 3; }, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, 3},
      {"board position of the 16-bit pattern", KIV_FI_OAM_ID,
       [](FakeDevice& d) { d.asic.oam_id = 0xFFFF; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"board position of all 32 bits", KIV_FI_OAM_ID,
       [](FakeDevice& d) { d.asic.oam_id = 0xFFFFFFFF; }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS,
       0xFFFFFFFF},
      {"device id", KIV_FI_DEV_ID, [](FakeDevice& d) { d.asic.device_id = 0x74a1; },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 0x74a1},
      {"revision all ones", KIV_FI_REV_ID, [](FakeDevice& d) { d.asic.rev_id = 0xFFFFFFFF; },
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"graphics version", KIV_FI_TARGET_GRAPHICS_VERSION,
       [](FakeDevice& d) { d.asic.target_graphics_version = 0x90400; }, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, 0x90400},
      {"graphics version all ones", KIV_FI_TARGET_GRAPHICS_VERSION,
       [](FakeDevice& d) { d.asic.target_graphics_version = UINT64_MAX; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"compute units", KIV_FI_NUM_OF_COMPUTE_UNITS,
       [](FakeDevice& d) { d.asic.num_of_compute_units = 304; }, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, 304},
      {"compute units all ones", KIV_FI_NUM_OF_COMPUTE_UNITS,
       [](FakeDevice& d) { d.asic.num_of_compute_units = 0xFFFFFFFF; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
        {"PCIe speed", KIV_FI_PCIE_SPEED, [](FakeDevice& d) { d.pcie.pcie_metric.pcie_speed = 32000; },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 32000},
      {"PCIe speed all ones", KIV_FI_PCIE_SPEED,
       [](FakeDevice& d) { d.pcie.pcie_metric.pcie_speed = 0xFFFFFFFF; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"PCIe speed of a failed call", KIV_FI_PCIE_SPEED,
       [](FakeDevice& d) { d.pcie_status = JOVSMI_STATUS_NO_PERM; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NO_PERM, 0},
      {"PCIe top speed", KIV_FI_PCIE_MAX_SPEED,
       [](FakeDevice& d) {
         d.pcie.pcie_static.max_pcie_speed = 16000;
         d.pcie.pcie_metric.pcie_speed = 8000;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 16000},
      {"PCIe replay roll-overs", KIV_FI_PCIE_REPLAY_ROLLOVER,
       [](FakeDevice& d) {
         d.pcie.pcie_metric.pcie_replay_roll_over_count = 7;
         d.pcie.pcie_metric.pcie_replay_count = 9;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 7},
      {"PCIe replay roll-overs of 32 bits of ones", KIV_FI_PCIE_REPLAY_ROLLOVER,
       [](FakeDevice& d) { d.pcie.pcie_metric.pcie_replay_roll_over_count = 0xFFFFFFFF; },
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"PCIe replays", KIV_HEALTH_PCIE_REPLAY_COUNT,
       [](FakeDevice& d) {
         d.pcie.pcie_metric.pcie_replay_count = 9;
         d.pcie.pcie_metric.pcie_replay_roll_over_count = 7;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 9},
      {"PCIe replays of a failed call", KIV_HEALTH_PCIE_REPLAY_COUNT,
       [](FakeDevice& d) { d.pcie_status = JOVSMI_STATUS_NO_PERM; }, KIV_ST_SMI_ERROR,
       KIV_ST_PERM_ERROR, 0},
      {"busy percent", KIV_FI_GPU_BUSY_PERCENT, [](FakeDevice& d) { d.busy_percent = 42; },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 42},
      {"busy percent of a failed call", KIV_FI_GPU_BUSY_PERCENT,
       [](FakeDevice& d) { d.busy_status = JOVSMI_STATUS_NO_PERM; }, KIV_ST_SMI_ERROR,
       KIV_ST_PERM_ERROR, 0},
      {"retired pages", KIV_FI_GPU_PAGE_RETRIED, [](FakeDevice& d) { d.pages_first_count = 5; },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 5},
      {"retired pages of a failed call", KIV_FI_GPU_PAGE_RETRIED,
       [](FakeDevice& d) { d.pages_status = JOVSMI_STATUS_NO_PERM; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NO_PERM, 0},
      {"link error state", KIV_HEALTH_TORV_ERROR,
       [](FakeDevice& d) { d.link_error = JOVSMI_TORV_STATUS_MULTIPLE_ERRORS; }, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, 2},
      {"link error state of a failed call", KIV_HEALTH_TORV_ERROR,
       [](FakeDevice& d) { d.link_error_status = JOVSMI_STATUS_NO_PERM; }, KIV_ST_SMI_ERROR,
       KIV_ST_PERM_ERROR, 0},
      {"retired pages, health", KIV_HEALTH_RETIRED_PAGE_NUM,
       [](FakeDevice& d) { d.pages_first_count = 5; }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 5},
      {"retired pages, health, of a failed call", KIV_HEALTH_RETIRED_PAGE_NUM,
       [](FakeDevice& d) { d.pages_status = JOVSMI_STATUS_NO_PERM; }, KIV_ST_SMI_ERROR,
       KIV_ST_PERM_ERROR, 0},
      {"retired page limit", KIV_HEALTH_RETIRED_PAGE_LIMIT,
       [](FakeDevice& d) { d.page_threshold = 512; }, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 512},
      {"retired page limit of a failed call", KIV_HEALTH_RETIRED_PAGE_LIMIT,
       [](FakeDevice& d) { d.threshold_status = JOVSMI_STATUS_NO_PERM; }, KIV_ST_SMI_ERROR,
       KIV_ST_PERM_ERROR, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh device per row so one row's failure status does not reach the next.
    g_dev = FakeDevice();
    row.set(g_dev);
    expect_reading(row.field, row.status, row.value_status, row.value);
  }
}

// Every violation field reads its own member, the two-dimensional ones at row 0, column 0.
TEST_F(DeviceReadingsTest, ViolationFieldsReadTheirOwnMember) {
  jovsmi_violation_status_t& v = g_dev.violation;
  // Fills every cell with 999 and puts the expected value at [0][0], so reading any other cell
  // would give 999.
  auto grid = [](uint64_t (&member)[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC], uint64_t first) {
    for (auto& row : member) {
      for (uint64_t& cell : row) cell = 999;
    }
    member[0][0] = first;
  };
  // Each member gets a distinct value, 1 to 19, so a field reading the wrong member is caught.
  v.acc_counter = 1;
  v.acc_prochot_thrm = 2;
  v.acc_ppt_pwr = 3;
  v.acc_socket_thrm = 4;
  v.acc_vr_thrm = 5;
  v.acc_hbm_thrm = 6;
  v.per_prochot_thrm = 7;
  v.per_ppt_pwr = 8;
  v.per_socket_thrm = 9;
  v.per_vr_thrm = 10;
  v.per_hbm_thrm = 11;
  grid(v.acc_gfx_clk_below_host_limit_pwr, 12);
  grid(v.per_gfx_clk_below_host_limit_pwr, 13);
  grid(v.acc_gfx_clk_below_host_limit_thm, 14);
  grid(v.per_gfx_clk_below_host_limit_thm, 15);
  grid(v.acc_low_utilization, 16);
  grid(v.per_low_utilization, 17);
  grid(v.acc_gfx_clk_below_host_limit_total, 18);
  grid(v.per_gfx_clk_below_host_limit_total, 19);
  // The power and thermal throttle times read acc_ppt_pwr and acc_socket_thrm, so their expected
  // values are 3 and 4.
  const std::pair<kiv_field_t, int64_t> rows[] = {
      {KIV_HEALTH_POWER_THROTTLE_TIME, 3},    {KIV_HEALTH_THERMAL_THROTTLE_TIME, 4},
      {KIV_HEALTH_VIOLATION_COUNTER, 1},      {KIV_HEALTH_PROCHOT_RESIDENCY_ACC, 2},
      {KIV_HEALTH_PROCHOT_RESIDENCY_PCT, 7},  {KIV_HEALTH_PPT_RESIDENCY_PCT, 8},
      {KIV_HEALTH_SOCKET_THRM_ACC, 4},        {KIV_HEALTH_SOCKET_THRM_PCT, 9},
      {KIV_HEALTH_VR_THRM_ACC, 5},            {KIV_HEALTH_VR_THRM_PCT, 10},
      {KIV_HEALTH_HBM_THRM_ACC, 6},           {KIV_HEALTH_HBM_THRM_PCT, 11},
      {KIV_HEALTH_GFX_CLK_LMT_PWR_ACC, 12},   {KIV_HEALTH_GFX_CLK_LMT_PWR_PCT, 13},
      {KIV_HEALTH_GFX_CLK_LMT_THM_ACC, 14},   {KIV_HEALTH_GFX_CLK_LMT_THM_PCT, 15},
      {KIV_HEALTH_LOW_UTIL_ACC, 16},          {KIV_HEALTH_LOW_UTIL_PCT, 17},
      {KIV_HEALTH_GFX_CLK_LMT_TOTAL_ACC, 18}, {KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT, 19},
  };
  for (const auto& row : rows) {
    kiv_field_value value;
    EXPECT_EQ(fetch(row.first, &value), KIV_ST_OK) << "field " << row.first;
    EXPECT_EQ(value.status, 0) << "field " << row.first;
    EXPECT_EQ(value.value.l_int, row.second) << "field " << row.first;
  }

  // An all-ones violation counter gives no reading.
  v.acc_counter = UINT64_MAX;
  kiv_field_value value;
  EXPECT_EQ(fetch(KIV_HEALTH_VIOLATION_COUNTER, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, 2);
  EXPECT_EQ(value.value.l_int, 0);
}

// A resolution that is no finite, non-negative number gives no energy at all.
TEST_F(DeviceReadingsTest, EnergyIsCutTowardZeroAndSaturates) {
  // Energy is the counter times the resolution, cut toward zero: 1000 × 15.25 = 15250, 3 × 0.5 =
  // 1.5 gives 1, and (2^64 - 2) × 10^6 saturates at INT64_MAX; a resolution of 0 gives 0.
  struct Row {
    uint64_t counter;
    float resolution;
    kiv_status_t status;
    int32_t value_status;
    int64_t energy;
  } rows[] = {
      {1000, 15.25f, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 15250},
      {3, 0.5f, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 1},
      {UINT64_MAX - 1, 1000000.0f, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, INT64_MAX},
      {1000, 0.0f, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 0},
      {1000, std::nanf(""), KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {1000, INFINITY, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {1000, -INFINITY, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {1000, -15.25f, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {0, -15.25f, KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
  };
  // A negative resolution is refused even with a counter of 0, whose product would be 0.
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "counter " << row.counter << ", resolution "
                                    << row.resolution);
    g_dev.energy = row.counter;
    g_dev.energy_resolution = row.resolution;
    expect_reading(KIV_FI_GPU_ENERGY, row.status, row.value_status, row.energy);
  }
}

}  // namespace
