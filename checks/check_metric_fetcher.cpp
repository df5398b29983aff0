// Checks of the metric fetcher with the device access layer beneath it: fetcher lifetime and its
// PCIe worker, the memory bandwidth derivation, error counts and error records, event counters
// and the capability guard, and device readings whose library figures need care.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_capabilities.h"
#include "kiv_lib/impl/KivMetricFetcherImpl.h"
#include "kiv_lib/impl/SmiUtils.h"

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
  jovsmi_gpu_metrics_t metrics;
  jovsmi_vram_info_t vram_info;
};

FakeGpu g_gpu;
int g_socket = 0;
int g_placeholder = 0;
// Listing knobs; atomic because the fetcher's worker lists too.
std::atomic<bool> g_with_placeholder(false);
std::atomic<int> g_listings(0);
std::atomic<int> g_gpu_listed_until(INT_MAX);
// When set, only the program's main thread sees the GPU listed.
std::atomic<bool> g_gpu_listed_to_main_only(false);
const std::thread::id g_main_thread = std::this_thread::get_id();

struct FakeBlock {
  jovsmi_status_t state_status;
  jovsmi_status_t count_status;
  jovsmi_error_count_t counts;
};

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
  uint64_t highest_block_asked = 0;

  // Error records: the bytes the query returns, the header offsets it reports and the figures it
  // reports back.
  jovsmi_status_t cper_status = JOVSMI_STATUS_SUCCESS;
  std::vector<char> cper_bytes;
  std::vector<uint64_t> cper_offsets;
  uint64_t cper_reported_count = 0;
  uint64_t cper_reported_size = 0;
  uint32_t qfids_per_record = 1;
  uint64_t qfid = 7;
  int qfid_calls = 0;
  uint64_t smallest_qfid_buffer = UINT64_MAX;

  // Event counters.
  jovsmi_status_t group_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_status_t available_status = JOVSMI_STATUS_SUCCESS;
  uint32_t available = 4;
  jovsmi_status_t create_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_status_t start_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_status_t stop_status = JOVSMI_STATUS_SUCCESS;
  jovsmi_counter_value_t reading = {0, 0, 0};
  jovsmi_event_handle_t next_handle = 100;
  int group_calls = 0;
  int counter_null_handles = 0;
  std::vector<jovsmi_event_handle_t> created, started, stopped, destroyed;

  // Retired pages: the count the first call reports, the records the second call fills and the
  // count it reports back.
  uint32_t pages_first_count = 0;
  uint32_t pages_second_count = 0;
  std::vector<jovsmi_retired_page_record_t> pages;

  FakeMemory memory[JOVSMI_MEM_TYPE_GTT + 1] = {};
  uint64_t energy = 0;
  float energy_resolution = 0.0f;
};

FakeDevice g_dev;

// PCIe throughput, asked for on the fetcher's worker thread.
std::atomic<int> g_pci_calls(0);
std::atomic<int> g_pci_null_handles(0);
std::atomic<int> g_pci_throws(0);
std::atomic<uint32_t> g_pci_status(JOVSMI_STATUS_SUCCESS);
std::atomic<uint64_t> g_pci_sent(0);
std::atomic<uint64_t> g_pci_received(0);

void reset_fakes() {
  std::memset(&g_gpu, 0, sizeof(g_gpu));
  g_with_placeholder = false;
  g_gpu_listed_until = INT_MAX;
  g_gpu_listed_to_main_only = false;
  g_dev = FakeDevice();
  g_pci_calls = 0;
  g_pci_null_handles = 0;
  g_pci_throws = 0;
  g_pci_status = JOVSMI_STATUS_SUCCESS;
  g_pci_sent = 0;
  g_pci_received = 0;
  set_flat_gpu_table_retry_period(std::chrono::milliseconds(5000));
  reset_flat_gpu_table();
}

}  // namespace

extern "C" {

jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                          jovsmi_socket_handle* socket_handles) {
  if (socket_handles != nullptr && *socket_count != 0) {
    socket_handles[0] = &g_socket;
    g_listings.fetch_add(1);
  }
  *socket_count = 1;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_processor_handles(jovsmi_socket_handle /*socket_handle*/,
                                             uint32_t* processor_count,
                                             jovsmi_processor_handle* processor_handles) {
  std::vector<jovsmi_processor_handle> list;
  const bool hidden = g_gpu_listed_to_main_only && std::this_thread::get_id() != g_main_thread;
  if (g_listings < g_gpu_listed_until && !hidden) list.push_back(&g_gpu);
  if (g_with_placeholder) list.push_back(&g_placeholder);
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
  if (it->second.count_status != JOVSMI_STATUS_SUCCESS) return it->second.count_status;
  *ec = it->second.counts;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_cper_entries(jovsmi_processor_handle /*processor_handle*/,
                                            uint32_t /*severity_mask*/, char* cper_data,
                                            uint64_t* buf_size, jovsmi_cper_hdr_t** cper_hdrs,
                                            uint64_t* entry_count, uint64_t* /*cursor*/) {
  if (g_dev.cper_status != JOVSMI_STATUS_SUCCESS && g_dev.cper_status != JOVSMI_STATUS_MORE_DATA) {
    return g_dev.cper_status;
  }
  const size_t n = std::min<size_t>(*buf_size, g_dev.cper_bytes.size());
  if (n != 0) std::memcpy(cper_data, g_dev.cper_bytes.data(), n);
  const size_t headers = std::min<size_t>(*entry_count, g_dev.cper_offsets.size());
  for (size_t i = 0; i < headers; ++i) {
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
  const uint32_t n = std::min(*qfid_count, g_dev.qfids_per_record);
  for (uint32_t i = 0; i < n; ++i) qfids[i] = g_dev.qfid;
  *qfid_count = g_dev.qfids_per_record;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_counter_group_supported(jovsmi_processor_handle processor_handle,
                                                   jovsmi_event_group_t /*group*/) {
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
  if (g_dev.create_status != JOVSMI_STATUS_SUCCESS) return g_dev.create_status;
  *evnt_handle = g_dev.next_handle++;
  g_dev.created.push_back(*evnt_handle);
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_control_counter(jovsmi_event_handle_t evt_handle,
                                           jovsmi_counter_command_t cmd, void* /*cmd_args*/) {
  if (cmd == JOVSMI_CNTR_CMD_START) {
    if (g_dev.start_status != JOVSMI_STATUS_SUCCESS) return g_dev.start_status;
    g_dev.started.push_back(evt_handle);
    return JOVSMI_STATUS_SUCCESS;
  }
  if (g_dev.stop_status != JOVSMI_STATUS_SUCCESS) return g_dev.stop_status;
  g_dev.stopped.push_back(evt_handle);
  return JOVSMI_STATUS_SUCCESS;
}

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
  g_pci_calls.fetch_add(1);
  if (processor_handle == nullptr) {
    g_pci_null_handles.fetch_add(1);
    return JOVSMI_STATUS_INVAL;
  }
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
  if (records == nullptr) {
    *num_pages = g_dev.pages_first_count;
    return JOVSMI_STATUS_SUCCESS;
  }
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

jovsmi_status_t jovsmi_get_energy_count(jovsmi_processor_handle /*processor_handle*/,
                                        uint64_t* energy_accumulator, float* counter_resolution,
                                        uint64_t* timestamp) {
  *energy_accumulator = g_dev.energy;
  *counter_resolution = g_dev.energy_resolution;
  *timestamp = 1;
  return JOVSMI_STATUS_SUCCESS;
}

}  // extern "C"

namespace {

constexpr int kThreads = 16;
constexpr int kFetchersPerThread = 1000;

// Polls `done` until it holds or five seconds pass; a worker that stopped working fails the case
// instead of hanging it.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Whether this process may raise the capability that counter creation needs.
bool counter_capability_permitted() {
  bool permitted = false;
  return GetCapability(CAP_DAC_OVERRIDE, CAP_PERMITTED, &permitted) == 0 && permitted;
}

// ---- lifetime ---------------------------------------------------------------------------------

TEST(MetricFetcherLifetimeTest, DestroyingFetchersDoesNotHang) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kFetchersPerThread; ++i) {
        KivMetricFetcherImpl fetcher;
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// ---- memory bandwidth -------------------------------------------------------------------------

struct BandwidthRow {
  const char* name;
  bool two_samples;
  uint64_t second_ms;
  uint64_t second_acc;
  uint16_t reported_activity;
  kiv_status_t status;
  uint32_t value_status;
  bool check_value;
  int64_t value;
};

class MemoryBandwidthTest : public ::testing::TestWithParam<BandwidthRow> {
 protected:
  void SetUp() override {
    reset_fakes();
    g_gpu.metrics.average_umc_activity = 0xFFFF;
    g_gpu.metrics.firmware_timestamp = 100000000;
    g_gpu.metrics.mem_activity_acc = 1000;
    g_gpu.vram_info.vram_max_bandwidth = 2000;
    reset_flat_gpu_table();
  }

  kiv_status_t fetch(kiv_field_value* value) {
    std::memset(value, 0, sizeof(*value));
    return fetcher_.fetch_smi_field(0, KIV_FI_GPU_MEMORY_CUR_BANDWIDTH, value);
  }

  kiv_status_t fetch_second(uint64_t firmware_ms, uint64_t mem_activity_acc,
                            kiv_field_value* value) {
    kiv_field_value first;
    EXPECT_EQ(fetch(&first), KIV_ST_SMI_ERROR);
    EXPECT_EQ(first.status, JOVSMI_STATUS_NOT_SUPPORTED);
    g_gpu.metrics.firmware_timestamp = firmware_ms * 100000;
    g_gpu.metrics.mem_activity_acc = mem_activity_acc;
    return fetch(value);
  }

  KivMetricFetcherImpl fetcher_;
};

TEST_P(MemoryBandwidthTest, Derives) {
  const BandwidthRow& row = GetParam();
  kiv_field_value value;
  kiv_status_t status;
  if (row.two_samples) {
    status = fetch_second(row.second_ms, row.second_acc, &value);
  } else {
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
                     false, 0}),
    [](const ::testing::TestParamInfo<BandwidthRow>& info) { return std::string(info.param.name); });

// ---- error counts: the GPU that drops out between two lookups ----------------------------------

class EccLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_fakes();
    g_with_placeholder = true;
    set_flat_gpu_table_retry_period(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    g_with_placeholder = false;
    g_gpu_listed_until = INT_MAX;
    set_flat_gpu_table_retry_period(std::chrono::milliseconds(5000));
    reset_flat_gpu_table();
  }

  KivMetricFetcherImpl fetcher_;
};

TEST_F(EccLookupTest, AGpuThatIsNoLongerListedReadsNotFound) {
  const kiv_field_t fields[] = {KIV_FI_ECC_UMC_CE, KIV_FI_ECC_UMC_DE, KIV_FI_ECC_CORRECT_TOTAL,
                                KIV_FI_ECC_DEFERRED_TOTAL};
  for (kiv_field_t field : fields) {
    g_gpu_listed_until = INT_MAX;
    reset_flat_gpu_table();
    ASSERT_EQ(get_flat_gpu_table()->size(), 2u);
    g_gpu_listed_until = g_listings + 2;
    kiv_field_value value;
    std::memset(&value, 0, sizeof(value));
    fetcher_.fetch_smi_field(0, field, &value);
    EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_FOUND) << "field " << field;
    EXPECT_EQ(g_listings.load(), g_gpu_listed_until.load()) << "field " << field
                                                            << ": not two lookups";
  }
}

// ---- fixture for the remaining suites -------------------------------------------------------

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_fakes(); }
  void TearDown() override { reset_fakes(); }

  kiv_status_t fetch(kiv_field_t field, kiv_field_value* value, uint32_t gpu = 0) {
    std::memset(value, 0, sizeof(*value));
    return fetcher_.fetch_smi_field(gpu, field, value);
  }

  KivMetricFetcherImpl fetcher_;
};

// ---- error counts -------------------------------------------------------------------------------

using ErrorCountTest = FetcherTest;

// Blocks up to the library's last one, 2^38, with counts in blocks above 32 bits.
void set_many_blocks() {
  g_dev.blocks[JOVSMI_GPU_BLOCK_UMC] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {5, 1, 2, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_FUSE] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {7, 0, 0, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_HDP] = {JOVSMI_STATUS_API_FAILED, JOVSMI_STATUS_SUCCESS, {100, 100, 100, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_IH] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_API_FAILED, {100, 100, 100, {}}};
  g_dev.blocks[uint64_t(1) << 31] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {11, 3, 4, {}}};
  g_dev.blocks[uint64_t(1) << 32] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {13, 0, 0, {}}};
  g_dev.blocks[JOVSMI_GPU_BLOCK_LAST] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {17, 19, 6, {}}};
  g_dev.blocks[uint64_t(1) << 39] = {JOVSMI_STATUS_SUCCESS, JOVSMI_STATUS_SUCCESS, {1000, 1000, 1000, {}}};
}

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
    g_dev.highest_block_asked = 0;
    kiv_field_value value;
    EXPECT_EQ(fetch(row.field, &value), KIV_ST_OK) << "field " << row.field;
    EXPECT_EQ(value.status, JOVSMI_STATUS_SUCCESS) << "field " << row.field;
    EXPECT_EQ(value.value.l_int, row.total) << "field " << row.field;
    EXPECT_EQ(g_dev.highest_block_asked, JOVSMI_GPU_BLOCK_LAST) << "field " << row.field;
  }
}

TEST_F(ErrorCountTest, TotalsWithoutAnyCountedBlockAreNotAvailable) {
  g_dev.blocks[JOVSMI_GPU_BLOCK_UMC] = {JOVSMI_STATUS_API_FAILED, JOVSMI_STATUS_SUCCESS, {5, 5, 5, {}}};
  for (kiv_field_t field : {KIV_FI_ECC_CORRECT_TOTAL, KIV_FI_ECC_DEFERRED_TOTAL}) {
    kiv_field_value value;
    EXPECT_EQ(fetch(field, &value), KIV_ST_SMI_ERROR) << "field " << field;
    EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED) << "field " << field;
    EXPECT_EQ(value.value.l_int, 0) << "field " << field;
  }
}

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
    kiv_field_value value;
    EXPECT_EQ(fetch(row.field, &value), row.status) << "field " << row.field;
    EXPECT_EQ(value.status, row.value_status) << "field " << row.field;
    EXPECT_EQ(value.value.l_int, row.count) << "field " << row.field;
  }
}

// ---- error records ------------------------------------------------------------------------------

constexpr uint32_t kRecordLength = 200;

// Appends one record of kRecordLength bytes with the given severity.
void add_record(uint32_t severity) {
  jovsmi_cper_hdr_t header;
  std::memset(&header, 0, sizeof(header));
  std::memcpy(header.signature, "CPER", 4);
  header.error_severity = static_cast<jovsmi_cper_sev_t>(severity);
  header.record_length = kRecordLength;
  const size_t at = g_dev.cper_bytes.size();
  g_dev.cper_bytes.resize(at + kRecordLength, 0);
  std::memcpy(g_dev.cper_bytes.data() + at, &header, sizeof(header));
  g_dev.cper_offsets.push_back(at);
  g_dev.cper_reported_count = g_dev.cper_offsets.size();
  g_dev.cper_reported_size = g_dev.cper_bytes.size();
}

struct RecordRow {
  const char* name;
  std::function<void()> set_up;
  kiv_status_t status;
  int32_t value_status;
  const char* text;
};

using ErrorRecordTest = FetcherTest;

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
         g_dev.cper_reported_size = kRecordLength;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "7:FATAL"},
      {"a header cut off by the end of the data",
       [] {
         add_record(JOVSMI_CPER_SEV_FATAL);
         add_record(JOVSMI_CPER_SEV_FATAL);
         g_dev.cper_reported_size = kRecordLength + sizeof(jovsmi_cper_hdr_t) - 1;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "7:FATAL"},
      {"a header pointing before the data",
       [] {
         add_record(JOVSMI_CPER_SEV_FATAL);
         g_dev.cper_offsets[0] = static_cast<uint64_t>(-static_cast<int64_t>(kRecordLength));
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "N/A"},
      {"more than twelve identifiers",
       [] {
         add_record(JOVSMI_CPER_SEV_NON_FATAL_CORRECTED);
         g_dev.qfids_per_record = 13;
         g_dev.qfid = 3;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS,
       "3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,"
       "3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED,3:CORRECTED"},
      {"more data than fitted",
       [] {
         add_record(JOVSMI_CPER_SEV_NON_FATAL_CORRECTED);
         g_dev.cper_status = JOVSMI_STATUS_MORE_DATA;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, "7:CORRECTED"},
      {"records cannot be listed", [] { g_dev.cper_status = JOVSMI_STATUS_API_FAILED; },
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_API_FAILED, ""},
  };
  for (const RecordRow& row : rows) {
    SCOPED_TRACE(row.name);
    g_dev = FakeDevice();
    row.set_up();
    kiv_field_value value;
    EXPECT_EQ(fetch(KIV_FI_QFID, &value), row.status);
    EXPECT_EQ(value.status, row.value_status);
    EXPECT_EQ(value.type, STRING);
    EXPECT_STREQ(value.value.str, row.text);
    if (g_dev.qfid_calls > 0) {
      EXPECT_GE(g_dev.smallest_qfid_buffer, sizeof(jovsmi_cper_hdr_t))
          << "a record was handed on with less than its header";
    }
  }
}

TEST_F(ErrorRecordTest, ReadsNoFurtherThanItsHeaderArrayAndBuffer) {
  for (int i = 0; i < 300; ++i) add_record(JOVSMI_CPER_SEV_NON_FATAL_CORRECTED);
  g_dev.cper_reported_count = 300;
  g_dev.cper_reported_size = 100000;
  kiv_field_value value;
  EXPECT_EQ(fetch(KIV_FI_QFID, &value), KIV_ST_OK);
  EXPECT_EQ(g_dev.qfid_calls, 256) << "only the headers the array holds";
  EXPECT_EQ(std::strlen(value.value.str), 255u);
  EXPECT_EQ(std::string(value.value.str).rfind("7:CORRECTED,7:CORRECTED", 0), 0u);
}

// ---- event counters and the capability guard -------------------------------------------------

class EventCounterTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    if (!counter_capability_permitted()) {
      GTEST_SKIP() << "this process may not raise CAP_DAC_OVERRIDE";
    }
  }
};

TEST_F(EventCounterTest, AcquireSecondAcquireDeleteDeleteAgain) {
  const KivFieldKey key{0, KIV_EVNT_TORV_0_BEATS_TX};
  g_dev.reading = {1234, 10, 10};

  EXPECT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_OK);
  ASSERT_EQ(g_dev.created.size(), 1u);
  EXPECT_EQ(g_dev.started, g_dev.created);
  kiv_field_value value;
  EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_OK);
  EXPECT_EQ(value.value.l_int, 1234);

  EXPECT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_ALREADY_EXIST);
  EXPECT_EQ(g_dev.created.size(), 1u) << "the first counter is kept, no second one is made";
  EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_OK);

  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_OK);
  EXPECT_EQ(g_dev.stopped, g_dev.created);
  EXPECT_EQ(g_dev.destroyed, g_dev.created);

  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_NOT_SUPPORTED);
  EXPECT_EQ(g_dev.destroyed.size(), 1u);
  EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
}

TEST_F(EventCounterTest, OtherFieldsHaveNoCounter) {
  const KivFieldKey key{0, KIV_FI_GPU_TEMP};
  EXPECT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_OK);
  EXPECT_EQ(g_dev.group_calls, 0);
  EXPECT_TRUE(g_dev.created.empty());
  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_NOT_SUPPORTED);
}

struct AcquireFailureRow {
  const char* name;
  uint32_t gpu;
  std::function<void()> set_up;
  kiv_status_t status;
};

// No failed acquire leaves a library counter behind or hands the library a null handle.
TEST_F(EventCounterTest, AFailedAcquireKeepsNothing) {
  const AcquireFailureRow rows[] = {
      {"group not supported", 0, [] { g_dev.group_status = JOVSMI_STATUS_NOT_SUPPORTED; },
       KIV_ST_NOT_SUPPORTED},
      {"available counters unknown", 0, [] { g_dev.available_status = JOVSMI_STATUS_API_FAILED; },
       KIV_ST_UNKNOWN_ERROR},
      {"no counter available", 0, [] { g_dev.available = 0; }, KIV_ST_INSUFF_RESOURCES},
      {"creation fails", 0, [] { g_dev.create_status = JOVSMI_STATUS_OUT_OF_RESOURCES; },
       KIV_ST_INSUFF_RESOURCES},
      {"start fails", 0, [] { g_dev.start_status = JOVSMI_STATUS_NO_PERM; }, KIV_ST_PERM_ERROR},
      {"GPU not in the table", 5, [] {}, KIV_ST_UNKNOWN_ERROR},
  };
  for (const AcquireFailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    g_dev = FakeDevice();
    row.set_up();
    const KivFieldKey key{row.gpu, KIV_EVNT_TORV_2_THRPUT};
    EXPECT_EQ(fetcher_.acquire_smi_handle(key), row.status);
    EXPECT_EQ(g_dev.destroyed, g_dev.created) << "every counter created is destroyed again";
    EXPECT_EQ(g_dev.counter_null_handles, 0);
    if (row.gpu == 0) {
      kiv_field_value value;
      EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_SMI_ERROR) << "no counter to read";
    }
  }
}

TEST_F(EventCounterTest, AFailedStopStillReleasesTheCounter) {
  const KivFieldKey key{0, KIV_EVNT_TORV_1_NOP_TX};
  ASSERT_EQ(fetcher_.acquire_smi_handle(key), KIV_ST_OK);
  g_dev.stop_status = JOVSMI_STATUS_NO_PERM;
  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_PERM_ERROR);
  EXPECT_EQ(g_dev.destroyed, g_dev.created);
  EXPECT_EQ(fetcher_.delete_smi_handle(key), KIV_ST_NOT_SUPPORTED);
  EXPECT_EQ(g_dev.destroyed.size(), 1u);
}

TEST_F(EventCounterTest, DestroyingTheFetcherReleasesItsCounters) {
  {
    KivMetricFetcherImpl fetcher;
    ASSERT_EQ(fetcher.acquire_smi_handle({0, KIV_EVNT_TORV_0_NOP_TX}), KIV_ST_OK);
    ASSERT_EQ(fetcher.acquire_smi_handle({0, KIV_EVNT_TORV_5_THRPUT}), KIV_ST_OK);
    EXPECT_TRUE(g_dev.destroyed.empty());
  }
  EXPECT_EQ(g_dev.stopped, g_dev.created);
  EXPECT_EQ(g_dev.destroyed, g_dev.created);
  EXPECT_EQ(g_dev.created.size(), 2u);
}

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
  for (const Row& row : rows) {
    g_dev.reading = row.reading;
    kiv_field_value value;
    EXPECT_EQ(fetch(key.field_id, &value), KIV_ST_OK) << "count " << row.reading.value;
    EXPECT_EQ(value.value.l_int, row.bytes_per_second) << "count " << row.reading.value;
  }
}

TEST(CapabilityTest, GetCapabilityNeedsAResult) {
  EXPECT_EQ(GetCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, nullptr), -1);
}

// The guard leaves the effective set as it found it, whether or not the capability was in it.
TEST(CapabilityTest, AGuardLeavesTheCapabilityAsItWas) {
  if (!counter_capability_permitted()) GTEST_SKIP() << "CAP_DAC_OVERRIDE cannot be raised here";
  bool original = false;
  ASSERT_EQ(GetCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, &original), 0);
  for (bool before : {true, false}) {
    for (bool relinquish : {false, true}) {
      SCOPED_TRACE(std::string(before ? "effective" : "not effective") + " before, " +
                   (relinquish ? "relinquished" : "left to the destructor"));
      ASSERT_EQ(ModifyCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, before), 0);
      {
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
      bool after = !before;
      ASSERT_EQ(GetCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, &after), 0);
      EXPECT_EQ(after, before);
    }
  }
  ASSERT_EQ(ModifyCapability(CAP_DAC_OVERRIDE, CAP_EFFECTIVE, original), 0);
}

// ---- PCIe throughput worker -----------------------------------------------------------------

using PcieWorkerTest = FetcherTest;

TEST_F(PcieWorkerTest, FirstFetchQueuesLaterFetchesReadTheCache) {
  g_pci_sent = 1500;
  g_pci_received = 2000;
  kiv_field_value value;
  EXPECT_EQ(fetch(KIV_FI_PCIE_TX, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
  EXPECT_NE(value.ts, 0u);

  ASSERT_TRUE(eventually([&] { return fetch(KIV_FI_PCIE_TX, &value) == KIV_ST_OK; }));
  EXPECT_EQ(value.field_id, KIV_FI_PCIE_TX);
  EXPECT_EQ(value.value.l_int, 1500);
  EXPECT_EQ(fetch(KIV_FI_PCIE_RX, &value), KIV_ST_OK);
  EXPECT_EQ(value.field_id, KIV_FI_PCIE_RX);
  EXPECT_EQ(value.value.l_int, 2000);
  EXPECT_EQ(g_pci_calls.load(), 1) << "one refresh fills both fields";
}

TEST_F(PcieWorkerTest, AFailedRefreshIsCachedForBothFields) {
  g_pci_status = JOVSMI_STATUS_API_FAILED;
  kiv_field_value value;
  fetch(KIV_FI_PCIE_RX, &value);
  ASSERT_TRUE(eventually([&] {
    fetch(KIV_FI_PCIE_RX, &value);
    return value.status == JOVSMI_STATUS_API_FAILED;
  }));
  EXPECT_EQ(fetch(KIV_FI_PCIE_TX, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(value.status, JOVSMI_STATUS_API_FAILED);
  EXPECT_EQ(g_pci_calls.load(), 1);
}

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
  g_with_placeholder = true;
  g_gpu_listed_to_main_only = true;
  set_flat_gpu_table_retry_period(std::chrono::milliseconds(0));
  kiv_field_value value;
  fetch(KIV_FI_PCIE_TX, &value);
  ASSERT_TRUE(eventually([&] {
    fetch(KIV_FI_PCIE_TX, &value);
    return value.status != JOVSMI_STATUS_NOT_SUPPORTED;
  }));
  EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_FOUND);
  EXPECT_EQ(g_pci_calls.load(), 0);
  EXPECT_EQ(g_pci_null_handles.load(), 0);
}

// A queued refresh belongs to the fetch that queued it: a later failing fetch of another field
// still reports its failure at level 0.
TEST_F(PcieWorkerTest, AQueuedRefreshDoesNotHideALaterFailure) {
  g_dev.memory[JOVSMI_MEM_TYPE_VRAM].total_status = JOVSMI_STATUS_API_FAILED;
  kiv_field_value value;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fetch(KIV_FI_PCIE_RX, &value), KIV_ST_SMI_ERROR);
  EXPECT_EQ(fetch(KIV_FI_GPU_MEMORY_FREE, &value), KIV_ST_SMI_ERROR);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Fail to fetch 0:KIV_FI_GPU_MEMORY_FREE with tsmi error code 7"),
            std::string::npos)
      << out;
}

// ---- device readings whose library figures need care ------------------------------------------

using DeviceReadingsTest = FetcherTest;

jovsmi_retired_page_record_t page(jovsmi_memory_page_status_t status) {
  jovsmi_retired_page_record_t record;
  std::memset(&record, 0, sizeof(record));
  record.status = status;
  return record;
}

TEST_F(DeviceReadingsTest, PendingPagesCountOnlyTheRecordsReturned) {
  struct Row {
    const char* name;
    uint32_t first_count;
    uint32_t second_count;
    int64_t pending;
  } rows[] = {
      {"both calls agree", 3, 3, 2},
      {"the fill lowers the count", 3, 1, 1},
      {"the fill reports more than the array holds", 3, 1000, 2},
      {"no retired page", 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_dev.pages = {page(JOVSMI_MEM_PAGE_STATUS_PENDING), page(JOVSMI_MEM_PAGE_STATUS_RESERVED),
                   page(JOVSMI_MEM_PAGE_STATUS_PENDING)};
    g_dev.pages_first_count = row.first_count;
    g_dev.pages_second_count = row.second_count;
    kiv_field_value value;
    EXPECT_EQ(fetch(KIV_HEALTH_PENDING_PAGE_NUM, &value), KIV_ST_OK);
    EXPECT_EQ(value.value.l_int, row.pending);
  }
}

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
    kiv_field_value value;
    EXPECT_EQ(fetch(row.field, &value), row.status) << "field " << row.field;
    EXPECT_EQ(value.status, row.value_status) << "field " << row.field;
    EXPECT_EQ(value.value.l_int, row.bytes) << "field " << row.field;
  }
}

TEST_F(DeviceReadingsTest, EnergyIsCutTowardZeroAndSaturates) {
  struct Row {
    uint64_t counter;
    float resolution;
    int64_t energy;
  } rows[] = {
      {1000, 15.25f, 15250},
      {3, 0.5f, 1},
      {UINT64_MAX - 1, 1000000.0f, INT64_MAX},
  };
  for (const Row& row : rows) {
    g_dev.energy = row.counter;
    g_dev.energy_resolution = row.resolution;
    kiv_field_value value;
    EXPECT_EQ(fetch(KIV_FI_GPU_ENERGY, &value), KIV_ST_OK) << "counter " << row.counter;
    EXPECT_EQ(value.value.l_int, row.energy) << "counter " << row.counter;
  }
}

}  // namespace
