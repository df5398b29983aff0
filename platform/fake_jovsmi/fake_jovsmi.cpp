// The outside fake system-management library for check_field_values: every function of the
// library, answering for GPUs that do not exist. It lists KIV_FAKE_GPUS sockets (1 unless set)
// of KIV_FAKE_PARTITIONS GPU processors each (1 unless set); every GPU reads as GPU 0 of the
// shared value table fake_values, in the library's own units.
//
// The KIV_FAKE_ variables are read by jovsmi_init, not when the library is loaded, so a program
// can set them between loading the library and opening a session. A malformed variable makes
// jovsmi_init fail with JOVSMI_STATUS_INIT_ERROR and a line on standard error per variable;
// the library then stays uninitialised, and every other call answers JOVSMI_STATUS_INIT_ERROR
// until an initialisation succeeds.
//
// Locking: g_mutex guards the installed knobs, the start time and the event counters; every
// call takes it briefly and none calls out while holding it, so every call is thread-safe.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FakeKnobs.h"
#include "fake_values.h"
#include "jovsmi/jovsmi.h"

namespace {

using Gpu0 = fake_values::Gpu0;
using kiv_fake::FakeKnobs;
using kiv_fake::kMaxFakeGpus;

// Stride of g_processors per GPU. Every GPU reserves room for the most partitions, so a
// processor's handle does not depend on KIV_FAKE_PARTITIONS.
constexpr uint32_t kMaxPartitions = JOVSMI_MAX_NUM_XCP;
// Converts the table's GiB figures into the bytes the memory calls return.
constexpr uint64_t kBytesPerGiB = 1ull << 30;
constexpr uint64_t kHzPerMHz = 1000000;
// Each error record occupies this many bytes of the caller's buffer and, unless
// KIV_FAKE_CPER_LENGTH says otherwise, claims it as its length.
constexpr uint32_t kCperStride = 128;
// Firmware ticks per elapsed millisecond in the metrics' firmware_timestamp.
constexpr uint64_t kFirmwareTicksPerMs = 100000;

// Handles are addresses of these bytes, which never move: socket s is &g_sockets[s], processor
// p of socket s is &g_processors[s * kMaxPartitions + p].
char g_sockets[kMaxFakeGpus];
// Only the addresses are used; the bytes are never read or written. The array is sized for the
// largest accepted GPU and partition counts, so every handle handed out lies inside it.
char g_processors[kMaxFakeGpus * kMaxPartitions];

// One live event counter created by jovsmi_gpu_create_counter. The limit is counted over gpu and
// group. started is toggled by jovsmi_gpu_control_counter and decides whether reads return values.
struct Counter {
  uint32_t gpu;
  jovsmi_event_group_t group;
  jovsmi_event_type_t type;
  bool started;
};

std::mutex g_mutex;
// Holds an immutable record, so each Call keeps its own reference. A call already running keeps
// the knobs it started with even if jovsmi_shut_down or jovsmi_init replaces them meanwhile.
std::shared_ptr<const FakeKnobs> g_knobs;  // null while not initialised
// Reset by each successful jovsmi_init. Every accumulating reading is measured from it.
std::chrono::steady_clock::time_point g_started_at;
// Keyed by handle, and emptied by both jovsmi_init and jovsmi_shut_down.
std::map<jovsmi_event_handle_t, Counter> g_counters;
// Not reset by jovsmi_init, so a handle from an earlier session is not found in the emptied map
// after re-initialisation.
jovsmi_event_handle_t g_next_counter = 1;

// The start of every call: a snapshot of the knobs, and whether KIV_FAKE_FAIL or
// KIV_FAKE_UNFILLED decides the call's outcome before it does anything.
class Call {
 public:
  // Copies the knobs pointer and start time under the lock, so the rest of the call reads one
  // consistent snapshot without locking. The order of precedence is: uninitialised first, then
  // KIV_FAKE_FAIL, then KIV_FAKE_UNFILLED. read_fake_knobs refuses the same name for both of the
  // last two, so they never compete.
  explicit Call(const char* function) {
    std::lock_guard<std::mutex> lock(g_mutex);
    knobs_ = g_knobs;
    started_at_ = g_started_at;
    if (!knobs_) {
      forced_ = JOVSMI_STATUS_INIT_ERROR;
    } else if (knobs_->fail_function == function) {
      forced_ = knobs_->fail_status;
    } else if (knobs_->unfilled_function == function) {
      forced_ = JOVSMI_STATUS_SUCCESS;
    }
  }
  bool forced() const { return forced_.has_value(); }
  // Meaningful only when forced() is true.
  jovsmi_status_t forced_status() const { return *forced_; }
  // Valid whenever the call was not forced as uninitialised. FAKE_CALL returns before reaching
  // this in that case.
  const FakeKnobs& knobs() const { return *knobs_; }
  // Milliseconds since the library was initialised; drives the accumulating readings.
  uint64_t elapsed_ms() const {
    // Measured from the start time captured at construction. steady_clock does not go backwards,
    // so within one session these readings never decrease.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started_at_)
                                     .count());
  }

 private:
  std::shared_ptr<const FakeKnobs> knobs_;
  std::chrono::steady_clock::time_point started_at_;
  std::optional<jovsmi_status_t> forced_;
};

// Returns the forced status before any argument is checked. A forced call therefore succeeds or
// fails even with null pointers or handles that are not listed.
#define FAKE_CALL(call)                               \
  Call call(__func__);                                \
  if (call.forced()) return call.forced_status()

// A decoded processor handle: the GPU index and the partition within that GPU.
struct Processor {
  uint32_t gpu;
  uint32_t partition;
};

// Decodes a handle of a processor that is listed now; false for any other pointer.
bool processor_of(const FakeKnobs& knobs, const void* handle, Processor* out) {
  // Addresses are compared as integers, so any pointer, null included, can be tested against the
  // array's range.
  const uintptr_t first = reinterpret_cast<uintptr_t>(&g_processors[0]);
  const uintptr_t at = reinterpret_cast<uintptr_t>(handle);
  if (at < first || at >= first + sizeof(g_processors)) return false;
  const uint32_t index = static_cast<uint32_t>(at - first);
  // The index is gpu * kMaxPartitions + partition, the inverse of the layout
  // jovsmi_get_processor_handles hands out.
  Processor p{index / kMaxPartitions, index % kMaxPartitions};
  // A handle handed out earlier stops decoding after re-initialisation with fewer GPUs or
  // partitions, and is then answered with JOVSMI_STATUS_INVAL.
  if (p.gpu >= knobs.gpus || p.partition >= knobs.partitions) return false;
  *out = p;
  return true;
}

bool socket_of(const FakeKnobs& knobs, const void* handle, uint32_t* gpu) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(&g_sockets[0]);
  const uintptr_t at = reinterpret_cast<uintptr_t>(handle);
  if (at < first || at >= first + sizeof(g_sockets)) return false;
  const uint32_t index = static_cast<uint32_t>(at - first);
  // Likewise, a socket handle decodes only while its GPU index is below the current count.
  if (index >= knobs.gpus) return false;
  *gpu = index;
  return true;
}

// Fills `text` (a library text buffer) with `value`, or, with KIV_FAKE_LONG_STRINGS, with
// `filler` in every byte and no terminating zero.
void fill_text(char (&text)[JOVSMI_MAX_STRING_LENGTH], const std::string& value, bool long_strings,
               char filler) {
  if (long_strings) {
    // Every byte holds the filler, so the text has no terminating zero.
    std::memset(text, filler, sizeof(text));
  } else {
    // snprintf cuts the value to fit and always writes a terminator.
    std::snprintf(text, sizeof(text), "%s", value.c_str());
  }
}

// A three-step frequency table in hertz around `mhz`, the current step being `mhz`.
void frequency_table(uint64_t mhz, jovsmi_frequencies_t* f) {
  std::memset(f, 0, sizeof(*f));
  f->has_deep_sleep = false;
  f->num_supported = 3;
  // current indexes the middle step, which equals mhz.
  f->current = 1;
  // Halving is integer division. 2100 MHz gives steps of 1050, 2100 and 3150 MHz, each times
  // 1000000 Hz; an odd 2101 gives the same 1050 and 3151.
  f->frequency[0] = mhz / 2 * kHzPerMHz;
  f->frequency[1] = mhz * kHzPerMHz;
  f->frequency[2] = (mhz + mhz / 2) * kHzPerMHz;
}

// Compute dies (XCCs) of one partition: the GPU's eight shared out evenly.
uint32_t dies_per_partition(const FakeKnobs& knobs) {
  // Integer division: 8 dies over 3 partitions gives 2 each. The guard gives 1 whenever the
  // partitions outnumber the dies.
  const uint32_t dies = JOVSMI_MAX_NUM_XCC / knobs.partitions;
  return dies == 0 ? 1 : dies;
}

void fill_metrics(const FakeKnobs& knobs, uint64_t elapsed_ms, jovsmi_gpu_metrics_t* m) {
  std::memset(m, 0xFF, sizeof(*m));  // members not set below read as not available
  // Fills in the size of the struct as this library sees it, so callers can check it against their
  // own.
  m->structure_size = sizeof(*m);
  m->format_revision = 1;
  m->content_revision = 8;

  m->temperature_edge = Gpu0::TEMP_EDGE_C;
  m->temperature_hotspot = Gpu0::TEMP_HOTSPOT_C;
  m->temperature_mem = Gpu0::TEMP_MEM_C;
  m->average_gfx_activity = Gpu0::GFX_ACTIVITY_PCT;
  m->average_umc_activity = Gpu0::UMC_ACTIVITY_PCT;
  m->average_mm_activity = Gpu0::VCN_ACTIVITY_PCT;
  m->average_socket_power = Gpu0::SOCKET_POWER_W;
  m->current_socket_power = Gpu0::SOCKET_POWER_W;
  m->current_gfxclk = Gpu0::GFX_CLK_MHZ;
  m->current_socclk = Gpu0::SOC_CLK_MHZ;
  m->current_uclk = Gpu0::MEM_CLK_MHZ;
  m->pcie_link_width = 16;
  m->pcie_link_speed = 320;  // tenths of gigatransfers per second

  // Accumulators grow at the table's rates, per millisecond since initialisation.
  m->energy_accumulator = elapsed_ms * Gpu0::SOCKET_POWER_W;
  // The +1 keeps the timestamp non-zero even for a call made in the same millisecond as
  // initialisation.
  m->firmware_timestamp = (elapsed_ms + 1) * kFirmwareTicksPerMs;
  m->gfx_activity_acc = elapsed_ms * Gpu0::GFX_ACTIVITY_PCT;
  m->mem_activity_acc = elapsed_ms * Gpu0::UMC_ACTIVITY_PCT;
  m->accumulation_counter = elapsed_ms;
  m->pcie_bandwidth_acc = elapsed_ms * Gpu0::PCIE_BANDWIDTH_MBPS;
  m->pcie_bandwidth_inst = Gpu0::PCIE_BANDWIDTH_MBPS;
  m->pcie_replay_count_acc = 0;
  m->pcie_replay_rover_count_acc = 0;
  m->pcie_nak_sent_count_acc = 0;
  m->pcie_nak_rcvd_count_acc = 0;
  m->pcie_lc_perf_other_end_recovery = 0;

  // The parsed clocks are copied as they are, holes included, so a hole reaches the caller as
  // 0xFFFF.
  for (size_t i = 0; i < JOVSMI_MAX_NUM_GFX_CLKS; ++i) m->current_gfxclks[i] = knobs.gfxclks[i];
  for (size_t i = 0; i < JOVSMI_MAX_NUM_CLKS; ++i) m->current_socclks[i] = Gpu0::SOC_CLK_MHZ;
  for (size_t i = 0; i < JOVSMI_MAX_NUM_TORV_LINKS; ++i) {
    // The per-link totals differ by link: link 0 reads 1024 and 2048, link 1 reads 2048 and 4096.
    m->torv_read_data_acc[i] = 1024 * (i + 1);
    m->torv_write_data_acc[i] = 2048 * (i + 1);
  }

  m->num_partition = static_cast<uint16_t>(knobs.partitions);
  const uint32_t dies = dies_per_partition(knobs);
  // Only the first knobs.partitions entries are written, and within each only the first
  // dies_per_partition dies. Everything else keeps the 0xFF fill.
  for (uint32_t x = 0; x < knobs.partitions; ++x) {
    jovsmi_gpu_xcp_metrics_t& xcp = m->xcp_stats[x];
    for (uint32_t d = 0; d < dies && d < JOVSMI_MAX_NUM_XCC; ++d) {
      xcp.gfx_busy_inst[d] = Gpu0::GFX_ACTIVITY_PCT;
      xcp.gfx_busy_acc[d] = elapsed_ms * Gpu0::GFX_ACTIVITY_PCT;
    }
    // Only the first decoder slot of each partition gets a value.
    xcp.vcn_busy[0] = Gpu0::VCN_ACTIVITY_PCT;
  }
}

// The one fault identifier of a record, stored after its header.
struct CperPayload {
  // 1 when qfid holds an identifier, 0 when none was configured.
  uint32_t qfid_count;
  uint32_t reserved;
  uint64_t qfid;
};
// A record's header and payload must fit in the kCperStride bytes the record is given, or writing
// one record would spill into the next.
static_assert(sizeof(jovsmi_cper_hdr_t) + sizeof(CperPayload) <= kCperStride,
              "an error record fits its stride");

bool valid_block(jovsmi_gpu_block_t block) {
  // Exactly one bit must be set: 0x4 passes, while 0x6 and 0 are refused, as is any bit above
  // JOVSMI_GPU_BLOCK_LAST.
  return block != 0 && (block & (block - 1)) == 0 && block <= JOVSMI_GPU_BLOCK_LAST;
}

bool event_group_of(jovsmi_event_type_t type, jovsmi_event_group_t* group) {
  // Relies on the enum order: every type up to JOVSMI_EVNT_TORV_1_BEATS_TX belongs to the TORV
  // group, and the DATA_OUT types form one contiguous range. Any other type is refused.
  if (type <= JOVSMI_EVNT_TORV_1_BEATS_TX) {
    *group = JOVSMI_EVNT_GRP_TORV;
    return true;
  }
  if (type >= JOVSMI_EVNT_TORV_DATA_OUT_0 && type <= JOVSMI_EVNT_TORV_DATA_OUT_5) {
    *group = JOVSMI_EVNT_GRP_TORV_DATA_OUT;
    return true;
  }
  return false;
}

bool supported_group(jovsmi_event_group_t group) {
  return group == JOVSMI_EVNT_GRP_TORV || group == JOVSMI_EVNT_GRP_TORV_DATA_OUT;
}

// Counters of one GPU and group; the caller holds g_mutex.
uint32_t live_counters_locked(uint32_t gpu, jovsmi_event_group_t group) {
  // A linear scan over every live counter. Counters are matched by GPU, so all partitions of one
  // GPU share one limit per group.
  uint32_t n = 0;
  for (const auto& entry : g_counters) {
    if (entry.second.gpu == gpu && entry.second.group == group) ++n;
  }
  return n;
}

}  // namespace

extern "C" {

// ---- Session and discovery ----------------------------------------------------------------

jovsmi_status_t jovsmi_init(uint64_t init_flags) {
  FakeKnobs knobs;
  std::string errors;
  // The knobs are parsed before the lock is taken. On refusal it returns without touching g_knobs,
  // g_started_at or g_counters, so whatever was installed before stays installed.
  if (!kiv_fake::read_fake_knobs(environ, &knobs, &errors)) {
    std::fputs(errors.c_str(), stderr);
    std::fputs("kiv_fake_jovsmi: jovsmi_init refused; the library stays uninitialised\n", stderr);
    std::fflush(stderr);
    return JOVSMI_STATUS_INIT_ERROR;
  }
  // jovsmi_init cannot use FAKE_CALL because the knobs it would consult are not installed yet, so
  // KIV_FAKE_FAIL is honoured here and nothing is installed. KIV_FAKE_UNFILLED naming jovsmi_init
  // is not checked, so initialisation proceeds as usual.
  if (knobs.fail_function == __func__) return knobs.fail_status;
  // A session that does not ask for GPUs sees none: the fake has no other processors.
  if ((init_flags & JOVSMI_INIT_JOV_GPUS) == 0) knobs.gpus = 0;

  std::lock_guard<std::mutex> lock(g_mutex);
  // A fresh record replaces the old one. Calls still holding the old record keep it alive until
  // they end.
  g_knobs = std::make_shared<const FakeKnobs>(knobs);
  // Every successful initialisation restarts the accumulating readings from zero and drops all
  // counters.
  g_started_at = std::chrono::steady_clock::now();
  g_counters.clear();
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_shut_down(void) {
  // Goes through FAKE_CALL, so shutting down an uninitialised library answers
  // JOVSMI_STATUS_INIT_ERROR. KIV_FAKE_UNFILLED naming this function makes it succeed without
  // resetting anything.
  FAKE_CALL(call);
  std::lock_guard<std::mutex> lock(g_mutex);
  // From here on every Call finds a null pointer and answers JOVSMI_STATUS_INIT_ERROR.
  g_knobs.reset();
  g_counters.clear();
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                          jovsmi_socket_handle* socket_handles) {
  FAKE_CALL(call);
  if (socket_count == nullptr) return JOVSMI_STATUS_INVAL;
  const uint32_t gpus = call.knobs().gpus;
  // A null array asks only for the count, the first half of the usual two-call pattern.
  if (socket_handles == nullptr) {
    *socket_count = gpus;
    return JOVSMI_STATUS_SUCCESS;
  }
  // Fills no more handles than the caller has room for. With 4 GPUs and *socket_count 2, handles 0
  // and 1 are written and the count stays 2. Asking for 8 writes 4 and sets the count to 4.
  const uint32_t n = *socket_count < gpus ? *socket_count : gpus;
  for (uint32_t s = 0; s < n; ++s) socket_handles[s] = &g_sockets[s];
  *socket_count = n;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_processor_handles(jovsmi_socket_handle socket_handle,
                                             uint32_t* processor_count,
                                             jovsmi_processor_handle* processor_handles) {
  FAKE_CALL(call);
  uint32_t gpu = 0;
  // The socket handle must belong to a GPU that is listed now.
  if (processor_count == nullptr || !socket_of(call.knobs(), socket_handle, &gpu)) {
    return JOVSMI_STATUS_INVAL;
  }
  const uint32_t parts = call.knobs().partitions;
  if (processor_handles == nullptr) {
    *processor_count = parts;
    return JOVSMI_STATUS_SUCCESS;
  }
  const uint32_t n = *processor_count < parts ? *processor_count : parts;
  // The addresses follow the layout that processor_of decodes.
  for (uint32_t p = 0; p < n; ++p) processor_handles[p] = &g_processors[gpu * kMaxPartitions + p];
  *processor_count = n;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_processor_type(jovsmi_processor_handle processor_handle,
                                          jovsmi_processor_type_t* processor_type) {
  FAKE_CALL(call);
  Processor p;
  if (processor_type == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  *processor_type = JOVSMI_PROCESSOR_TYPE_JOV_GPU;
  return JOVSMI_STATUS_SUCCESS;
}

// ---- Partitions ---------------------------------------------------------------------------

namespace {
void fill_profile(const FakeKnobs& knobs, jovsmi_accelerator_partition_profile_t* profile) {
  std::memset(profile, 0, sizeof(*profile));
  // Only the partition count picks the profile type, and any count of 5 or more reads as CPX.
  switch (knobs.partitions) {
    case 1: profile->profile_type = JOVSMI_ACCELERATOR_PARTITION_SPX; break;
    case 2: profile->profile_type = JOVSMI_ACCELERATOR_PARTITION_DPX; break;
    case 3: profile->profile_type = JOVSMI_ACCELERATOR_PARTITION_TPX; break;
    case 4: profile->profile_type = JOVSMI_ACCELERATOR_PARTITION_QPX; break;
    default: profile->profile_type = JOVSMI_ACCELERATOR_PARTITION_CPX; break;
  }
  profile->num_partitions = knobs.partitions;
  profile->memory_caps = 1;
  profile->profile_index = 0;
  profile->num_resources = 1;
  profile->resources[0] = 0;
}
}  // namespace

jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile(
    jovsmi_processor_handle processor_handle, jovsmi_accelerator_partition_profile_t* profile,
    uint32_t* partition_id) {
  FAKE_CALL(call);
  Processor p;
  if (profile == nullptr || partition_id == nullptr ||
      !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  // The profile is shared by every processor of every GPU; only *partition_id tells them apart.
  fill_profile(call.knobs(), profile);
  *partition_id = p.partition;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile_config(
    jovsmi_processor_handle processor_handle,
    jovsmi_accelerator_partition_profile_config_t* profile_config) {
  FAKE_CALL(call);
  Processor p;
  if (profile_config == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(profile_config, 0, sizeof(*profile_config));
  profile_config->num_profiles = 1;
  profile_config->num_resource_profiles = 1;
  jovsmi_accelerator_partition_resource_profile_t& r = profile_config->resource_profiles[0];
  r.profile_index = 0;
  r.resource_type = JOVSMI_ACCELERATOR_XCC;
  // Reports the dies each partition gets from the same division that fill_metrics uses for its
  // per-partition die entries.
  r.partition_resource = dies_per_partition(call.knobs());
  r.num_partitions_share_resource = 1;
  profile_config->default_profile_index = 0;
  fill_profile(call.knobs(), &profile_config->profiles[0]);
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_qef_info(jovsmi_processor_handle processor_handle,
                                        jovsmi_qef_info_t* info) {
  FAKE_CALL(call);
  Processor p;
  if (info == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(info, 0, sizeof(*info));
  // qef_id is the processor's slot in g_processors offset by 0x1000, so it does not change with
  // the partition count. node_id counts only listed processors, from 1: with 2 partitions, GPU 1's
  // partition 0 gets node 3.
  info->qef_id = 0x1000u + p.gpu * kMaxPartitions + p.partition;
  info->node_id = p.gpu * call.knobs().partitions + p.partition + 1;
  info->current_partition_id = p.partition;
  return JOVSMI_STATUS_SUCCESS;
}

// ---- Device readings ----------------------------------------------------------------------

jovsmi_status_t jovsmi_get_gpu_asic_info(jovsmi_processor_handle processor_handle,
                                         jovsmi_asic_info_t* info) {
  FAKE_CALL(call);
  Processor p;
  if (info == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(info, 0, sizeof(*info));
  const bool long_strings = call.knobs().long_strings;
  fill_text(info->market_name, "JOV Fake Accelerator", long_strings, 'M');
  // GPU 2 gets serial FAKE1000002. Adding 1000000 keeps every serial at seven digits for all 128
  // possible GPUs. With KIV_FAKE_LONG_STRINGS both values are ignored and the filler is written
  // instead.
  fill_text(info->asic_serial, "FAKE" + std::to_string(1000000 + p.gpu), long_strings, 'S');
  info->vendor_id = 0x1F00;
  info->subvendor_id = 0x1F00;
  info->device_id = 0x74A1;
  info->rev_id = 1;
  info->oam_id = p.gpu;
  info->num_of_compute_units = 304;
  info->target_graphics_version = 9402;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_clk_freq(jovsmi_processor_handle processor_handle,
                                    jovsmi_clk_type_t clk_type, jovsmi_frequencies_t* frequencies) {
  FAKE_CALL(call);
  Processor p;
  if (frequencies == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  // Clock types other than these three answer JOVSMI_STATUS_NOT_SUPPORTED, after the handle and
  // pointer checks have passed.
  switch (clk_type) {
    case JOVSMI_CLK_TYPE_GFX: frequency_table(Gpu0::GFX_CLK_MHZ, frequencies); break;
    case JOVSMI_CLK_TYPE_MEM: frequency_table(Gpu0::MEM_CLK_MHZ, frequencies); break;
    case JOVSMI_CLK_TYPE_SOC: frequency_table(Gpu0::SOC_CLK_MHZ, frequencies); break;
    default: return JOVSMI_STATUS_NOT_SUPPORTED;
  }
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_clock_info(jovsmi_processor_handle processor_handle,
                                      jovsmi_clk_type_t clk_type, jovsmi_clk_info_t* info) {
  FAKE_CALL(call);
  Processor p;
  if (info == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  uint32_t mhz = 0;
  switch (clk_type) {
    case JOVSMI_CLK_TYPE_GFX: mhz = Gpu0::GFX_CLK_MHZ; break;
    case JOVSMI_CLK_TYPE_MEM: mhz = Gpu0::MEM_CLK_MHZ; break;
    case JOVSMI_CLK_TYPE_SOC: mhz = Gpu0::SOC_CLK_MHZ; break;
    default: return JOVSMI_STATUS_NOT_SUPPORTED;
  }
  std::memset(info, 0, sizeof(*info));
  // min and max bracket the clock like frequency_table's outer steps, but in MHz rather than Hz.
  info->clk = mhz;
  info->min_clk = mhz / 2;
  info->max_clk = mhz + mhz / 2;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_temp_metric(jovsmi_processor_handle processor_handle,
                                       jovsmi_temperature_type_t sensor_type,
                                       jovsmi_temperature_metric_t metric, int64_t* temperature) {
  FAKE_CALL(call);
  Processor p;
  if (temperature == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  int64_t celsius = 0;
  // The sensor is checked before the metric, so an unknown sensor is INVAL even with an
  // unsupported metric. Only the current reading is offered.
  switch (sensor_type) {
    case JOVSMI_TEMPERATURE_TYPE_EDGE: celsius = Gpu0::TEMP_EDGE_C; break;
    case JOVSMI_TEMPERATURE_TYPE_HOTSPOT: celsius = Gpu0::TEMP_HOTSPOT_C; break;
    case JOVSMI_TEMPERATURE_TYPE_VRAM: celsius = Gpu0::TEMP_MEM_C; break;
    default: return JOVSMI_STATUS_INVAL;
  }
  if (metric != JOVSMI_TEMP_CURRENT) return JOVSMI_STATUS_NOT_SUPPORTED;
  *temperature = celsius;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_power_info(jovsmi_processor_handle processor_handle,
                                      jovsmi_power_info_t* info) {
  FAKE_CALL(call);
  Processor p;
  if (info == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(info, 0, sizeof(*info));
  info->socket_power = Gpu0::SOCKET_POWER_W;
  info->current_socket_power = Gpu0::SOCKET_POWER_W;
  info->average_socket_power = Gpu0::SOCKET_POWER_W;
  info->gfx_voltage = Gpu0::VOLTAGE_MV;
  info->soc_voltage = 0xFFFFFFFFu;
  info->mem_voltage = 0xFFFFFFFFu;
  info->power_limit = 750;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_energy_count(jovsmi_processor_handle processor_handle,
                                        uint64_t* energy_accumulator, float* counter_resolution,
                                        uint64_t* timestamp) {
  FAKE_CALL(call);
  Processor p;
  if (energy_accumulator == nullptr || counter_resolution == nullptr || timestamp == nullptr ||
      !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  // The multiplications come before the single division, so truncation loses under one tick. At
  // 500 W, 1000 ms gives 1000*1000*500*1000/15625 = 32000000 ticks, which at 15.625 microjoules
  // each is 500 J. The timestamp is in nanoseconds.
  const uint64_t ms = call.elapsed_ms();
  // Watts are microjoules per microsecond; the counter ticks in units of 15.625 microjoules.
  *counter_resolution = 15.625f;
  *energy_accumulator = ms * 1000 * Gpu0::SOCKET_POWER_W * 1000 / 15625;
  *timestamp = ms * 1000000;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_pcie_info(jovsmi_processor_handle processor_handle,
                                     jovsmi_pcie_info_t* info) {
  FAKE_CALL(call);
  Processor p;
  if (info == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(info, 0, sizeof(*info));
  info->pcie_static.max_pcie_width = 16;
  info->pcie_static.max_pcie_speed = Gpu0::PCIE_MAX_SPEED_MTS;
  info->pcie_static.pcie_interface_version = 5;
  info->pcie_metric.pcie_width = 16;
  info->pcie_metric.pcie_speed = Gpu0::PCIE_SPEED_MTS;
  info->pcie_metric.pcie_bandwidth = Gpu0::PCIE_BANDWIDTH_MBPS;
  info->pcie_metric.pcie_replay_count = Gpu0::PCIE_REPLAYS;
  info->pcie_metric.pcie_replay_roll_over_count = Gpu0::PCIE_REPLAY_ROLLOVERS;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_activity(jovsmi_processor_handle processor_handle,
                                        jovsmi_engine_usage_t* info) {
  FAKE_CALL(call);
  Processor p;
  if (info == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(info, 0, sizeof(*info));
  info->gfx_activity = Gpu0::GFX_ACTIVITY_PCT;
  info->umc_activity = Gpu0::UMC_ACTIVITY_PCT;
  info->mm_activity = Gpu0::VCN_ACTIVITY_PCT;
  return JOVSMI_STATUS_SUCCESS;
}

namespace {
// VRAM only: the first processor of a GPU reports the whole GPU, the others their share.
jovsmi_status_t vram_figure(const Call& call, jovsmi_processor_handle processor_handle,
                            jovsmi_memory_type_t mem_type, int64_t gib, uint64_t* out) {
  Processor p;
  if (out == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  // The handle is checked before the memory type, so a bad handle is INVAL whatever the type.
  if (mem_type != JOVSMI_MEM_TYPE_VRAM) return JOVSMI_STATUS_NOT_SUPPORTED;
  // Used and total are split alike. With 192 GiB and 4 partitions, partition 0 reports all 192 GiB
  // and partitions 1 to 3 report 48 GiB each.
  const uint64_t bytes = static_cast<uint64_t>(gib) * kBytesPerGiB;
  *out = p.partition == 0 ? bytes : bytes / call.knobs().partitions;
  return JOVSMI_STATUS_SUCCESS;
}
}  // namespace

jovsmi_status_t jovsmi_get_gpu_memory_usage(jovsmi_processor_handle processor_handle,
                                            jovsmi_memory_type_t mem_type, uint64_t* used) {
  FAKE_CALL(call);
  // Passes its own Call, so vram_figure reads the same knob snapshot that FAKE_CALL checked.
  return vram_figure(call, processor_handle, mem_type, Gpu0::VRAM_USED_GIB, used);
}

jovsmi_status_t jovsmi_get_gpu_memory_total(jovsmi_processor_handle processor_handle,
                                            jovsmi_memory_type_t mem_type, uint64_t* total) {
  FAKE_CALL(call);
  return vram_figure(call, processor_handle, mem_type, Gpu0::VRAM_TOTAL_GIB, total);
}

jovsmi_status_t jovsmi_get_utilization_count(jovsmi_processor_handle processor_handle,
                                             jovsmi_utilization_counter_t* utilization_counters,
                                             uint32_t count, uint64_t* timestamp) {
  FAKE_CALL(call);
  Processor p;
  if (utilization_counters == nullptr || count == 0 || timestamp == nullptr ||
      !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  const uint64_t ms = call.elapsed_ms();
  // Each entry's type is read from the caller's array and its value written in place. An unknown
  // type returns INVAL at once, leaving the earlier entries already filled and *timestamp
  // unwritten.
  for (uint32_t i = 0; i < count; ++i) {
    switch (utilization_counters[i].type) {
      case JOVSMI_COARSE_GRAIN_GFX_ACTIVITY:
        utilization_counters[i].value = ms * Gpu0::GFX_ACTIVITY_PCT;
        break;
      case JOVSMI_COARSE_GRAIN_MEM_ACTIVITY:
        utilization_counters[i].value = ms * Gpu0::UMC_ACTIVITY_PCT;
        break;
      case JOVSMI_COARSE_DECODER_ACTIVITY:
        // The decoder value is an instantaneous percentage, not an accumulated one.
        utilization_counters[i].value = Gpu0::VCN_ACTIVITY_PCT;
        break;
      default:
        return JOVSMI_STATUS_INVAL;
    }
  }
  *timestamp = ms * 1000000;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_vram_info(jovsmi_processor_handle processor_handle,
                                         jovsmi_vram_info_t* info) {
  FAKE_CALL(call);
  Processor p;
  if (info == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(info, 0, sizeof(*info));
  info->vram_type = 1;
  info->vram_vendor = 1;
  // GiB times 1024, so the size is in MiB.
  info->vram_size = static_cast<uint64_t>(Gpu0::VRAM_TOTAL_GIB) * 1024;
  info->vram_bit_width = 8192;
  info->vram_max_bandwidth = 5300;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_busy_percent(jovsmi_processor_handle processor_handle,
                                            uint32_t* gpu_busy_percent) {
  FAKE_CALL(call);
  Processor p;
  if (gpu_busy_percent == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  *gpu_busy_percent = Gpu0::GFX_ACTIVITY_PCT;
  return JOVSMI_STATUS_SUCCESS;
}

// Retired pages: the first reserved, the others pending.
jovsmi_status_t jovsmi_get_gpu_bad_page_info(jovsmi_processor_handle processor_handle,
                                             uint32_t* num_pages,
                                             jovsmi_retired_page_record_t* records) {
  FAKE_CALL(call);
  Processor p;
  if (num_pages == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  const uint32_t pages = Gpu0::RETIRED_PAGES;
  if (records == nullptr) {
    *num_pages = pages;
    return JOVSMI_STATUS_SUCCESS;
  }
  // Uses the same count-then-fill pattern as the handle calls. Page addresses start at 1 MiB and
  // lie 1 MiB apart.
  const uint32_t n = *num_pages < pages ? *num_pages : pages;
  for (uint32_t i = 0; i < n; ++i) {
    std::memset(&records[i], 0, sizeof(records[i]));
    records[i].page_address = 0x100000ull * (i + 1);
    records[i].page_size = 4096;
    records[i].status = i == 0 ? JOVSMI_MEM_PAGE_STATUS_RESERVED : JOVSMI_MEM_PAGE_STATUS_PENDING;
  }
  *num_pages = n;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_bad_page_threshold(jovsmi_processor_handle processor_handle,
                                                  uint32_t* threshold) {
  FAKE_CALL(call);
  Processor p;
  if (threshold == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  *threshold = Gpu0::RETIRED_PAGE_LIMIT;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_torv_error_status(jovsmi_processor_handle processor_handle,
                                             jovsmi_torv_err_status_t* error_status) {
  FAKE_CALL(call);
  Processor p;
  if (error_status == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  *error_status = JOVSMI_TORV_STATUS_NO_ERRORS;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_validate_ras_eeprom(jovsmi_processor_handle processor_handle) {
  FAKE_CALL(call);
  Processor p;
  if (!processor_of(call.knobs(), processor_handle, &p)) return JOVSMI_STATUS_INVAL;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_violation_status(jovsmi_processor_handle processor_handle,
                                            jovsmi_violation_status_t* info) {
  FAKE_CALL(call);
  Processor p;
  if (info == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(info, 0, sizeof(*info));  // no throttling, ever
  const uint64_t ms = call.elapsed_ms();
  // Both timestamps are microseconds since initialisation and always equal, so no time counts as
  // throttled.
  info->reference_timestamp = ms * 1000;
  info->violation_timestamp = ms * 1000;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_metrics_info(jovsmi_processor_handle processor_handle,
                                            jovsmi_gpu_metrics_t* metrics) {
  FAKE_CALL(call);
  Processor p;
  if (metrics == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  fill_metrics(call.knobs(), call.elapsed_ms(), metrics);
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_pci_throughput(jovsmi_processor_handle processor_handle,
                                              uint64_t* sent, uint64_t* received,
                                              uint64_t* max_pkt_sz) {
  FAKE_CALL(call);
  Processor p;
  if (sent == nullptr || received == nullptr || max_pkt_sz == nullptr ||
      !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  *sent = Gpu0::PCI_SENT_BYTES;
  *received = Gpu0::PCI_RECEIVED_BYTES;
  *max_pkt_sz = 256;
  return JOVSMI_STATUS_SUCCESS;
}

// ---- Error counts and error records -------------------------------------------------------

jovsmi_status_t jovsmi_get_gpu_ecc_status(jovsmi_processor_handle processor_handle,
                                          jovsmi_gpu_block_t block, jovsmi_ras_err_state_t* state) {
  FAKE_CALL(call);
  Processor p;
  // The block is validated before the handle, so a bad block is INVAL even for a good processor.
  if (state == nullptr || !valid_block(block) ||
      !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  *state = JOVSMI_RAS_ERR_STATE_ENABLED;
  return JOVSMI_STATUS_SUCCESS;
}

// Only the UMC block has seen errors, so a block mapped to the wrong library block reads 0.
jovsmi_status_t jovsmi_get_gpu_ecc_count(jovsmi_processor_handle processor_handle,
                                         jovsmi_gpu_block_t block, jovsmi_error_count_t* ec) {
  FAKE_CALL(call);
  Processor p;
  if (ec == nullptr || !valid_block(block) || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(ec, 0, sizeof(*ec));
  // Every other valid block reads all zeros.
  if (block == JOVSMI_GPU_BLOCK_UMC) ec->correctable_count = Gpu0::ECC_UMC_CORRECTABLE;
  return JOVSMI_STATUS_SUCCESS;
}

// KIV_FAKE_CPER_COUNT corrected records, kCperStride bytes apart, each carrying the fault
// identifier of KIV_FAKE_CPER_QFID (none without it) and claiming KIV_FAKE_CPER_LENGTH bytes.
// Like some versions of the library, it reports every record there is in *entry_count even
// when the caller's header array holds fewer, with success; only records that do not fit the
// data buffer give JOVSMI_STATUS_MORE_DATA. KIV_FAKE_CPER_BYTES cuts the data returned short.
jovsmi_status_t jovsmi_get_gpu_cper_entries(jovsmi_processor_handle processor_handle,
                                            uint32_t severity_mask, char* cper_data,
                                            uint64_t* buf_size, jovsmi_cper_hdr_t** cper_hdrs,
                                            uint64_t* entry_count, uint64_t* cursor) {
  FAKE_CALL(call);
  Processor p;
  if (cper_data == nullptr || buf_size == nullptr || cper_hdrs == nullptr ||
      entry_count == nullptr || cursor == nullptr ||
      !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  const FakeKnobs& knobs = call.knobs();
  // Every record is marked corrected. A mask without the corrected bit therefore sees no records
  // and gets SUCCESS with zero entries.
  const bool corrected = (severity_mask & (1u << JOVSMI_CPER_SEV_NON_FATAL_CORRECTED)) != 0;
  const uint64_t records = corrected ? knobs.cper_count : 0;
  // A cursor at or past the end is clamped to it. The call then writes nothing and returns
  // SUCCESS.
  const uint64_t first = *cursor < records ? *cursor : records;
  const uint64_t capacity = *buf_size;
  const uint64_t headers = *entry_count;

  uint64_t written = 0;  // records copied into the buffer
  // Writes whole records only. With 5 records, cursor 0, *buf_size 300 and *entry_count 2, two
  // records fit (256 <= 300, 384 > 300) and both get header pointers. The call returns *buf_size
  // 256, *entry_count 5, *cursor 2 and MORE_DATA. A second call from cursor 2 with 1000 bytes
  // writes records 2 to 4 and returns SUCCESS.
  while (first + written < records && (written + 1) * kCperStride <= capacity) {
    char* at = cper_data + written * kCperStride;
    std::memset(at, 0, kCperStride);
    jovsmi_cper_hdr_t hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    std::memcpy(hdr.signature, "CPER", 4);
    hdr.revision = 0x0100;
    hdr.sec_cnt = 1;
    hdr.error_severity = JOVSMI_CPER_SEV_NON_FATAL_CORRECTED;
    // Without KIV_FAKE_CPER_LENGTH a record claims exactly its stride. A larger claim, or a buffer
    // cut by KIV_FAKE_CPER_BYTES, makes jovsmi_get_qfids_from_cper refuse the record when it is
    // given only the bytes returned.
    hdr.record_length = knobs.cper_length.value_or(kCperStride);
    // Holds the record's index counted across calls, so records from successive calls can be told
    // apart.
    hdr.timestamp = first + written;
    std::memcpy(at, &hdr, sizeof(hdr));
    CperPayload payload{knobs.cper_qfid ? 1u : 0u, 0, knobs.cper_qfid.value_or(0)};
    std::memcpy(at + sizeof(hdr), &payload, sizeof(payload));
    // Header pointers point into cper_data, so they are only as good as the caller's buffer.
    // Records beyond the header array's size are still written but get no pointer.
    if (written < headers) cper_hdrs[written] = reinterpret_cast<jovsmi_cper_hdr_t*>(at);
    ++written;
  }
  uint64_t returned = written * kCperStride;
  // Zeroes the bytes past the cut, so nothing beyond the reported size holds record data. The
  // cursor still advances past the records that were cut, so they are not offered again.
  if (knobs.cper_bytes && *knobs.cper_bytes < returned) {
    std::memset(cper_data + *knobs.cper_bytes, 0, returned - *knobs.cper_bytes);
    returned = *knobs.cper_bytes;
  }
  *buf_size = returned;
  *entry_count = records - first;
  *cursor = first + written;
  // *entry_count reports every record from first on, not only those written or given header slots.
  // MORE_DATA means only that the data buffer ran out; a header array that is too small still
  // gives SUCCESS.
  return first + written < records ? JOVSMI_STATUS_MORE_DATA : JOVSMI_STATUS_SUCCESS;
}

// Reads a record only within buf_size bytes of its header, and only when the whole length that
// the header claims lies within them.
jovsmi_status_t jovsmi_get_qfids_from_cper(jovsmi_cper_hdr_t* cper_hdr, uint64_t buf_size,
                                           uint64_t* qfids, uint32_t* qfid_count) {
  FAKE_CALL(call);
  if (cper_hdr == nullptr || qfids == nullptr || qfid_count == nullptr) {
    return JOVSMI_STATUS_INVAL;
  }
  // The header must fit within buf_size before it is copied.
  if (buf_size < sizeof(jovsmi_cper_hdr_t)) return JOVSMI_STATUS_UNEXPECTED_DATA;
  jovsmi_cper_hdr_t hdr;
  std::memcpy(&hdr, cper_hdr, sizeof(hdr));
  // record_length must cover a header plus its payload and lie within buf_size. A record claiming
  // 4096 bytes but given buf_size 128 is refused.
  if (std::memcmp(hdr.signature, "CPER", 4) != 0 || hdr.record_length > buf_size ||
      hdr.record_length < sizeof(hdr) + sizeof(CperPayload)) {
    return JOVSMI_STATUS_UNEXPECTED_DATA;
  }
  CperPayload payload;
  std::memcpy(&payload, reinterpret_cast<const char*>(cper_hdr) + sizeof(hdr), sizeof(payload));
  // *qfid_count is the caller's capacity on entry and the number written on return. A record holds
  // at most one identifier, so only qfids[0] is ever written. With capacity 0 and one identifier,
  // nothing is written, the count becomes 0 and the result is MORE_DATA.
  const uint32_t n = payload.qfid_count < *qfid_count ? payload.qfid_count : *qfid_count;
  if (n > 0) qfids[0] = payload.qfid;
  *qfid_count = n;
  return n < payload.qfid_count ? JOVSMI_STATUS_MORE_DATA : JOVSMI_STATUS_SUCCESS;
}

// ---- Event counters -----------------------------------------------------------------------

jovsmi_status_t jovsmi_gpu_counter_group_supported(jovsmi_processor_handle processor_handle,
                                                   jovsmi_event_group_t group) {
  FAKE_CALL(call);
  Processor p;
  if (!processor_of(call.knobs(), processor_handle, &p)) return JOVSMI_STATUS_INVAL;
  return supported_group(group) ? JOVSMI_STATUS_SUCCESS : JOVSMI_STATUS_NOT_SUPPORTED;
}

jovsmi_status_t jovsmi_get_gpu_available_counters(jovsmi_processor_handle processor_handle,
                                                  jovsmi_event_group_t group,
                                                  uint32_t* available) {
  FAKE_CALL(call);
  Processor p;
  if (available == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  // Group support is checked after the handle and before the lock is taken.
  if (!supported_group(group)) return JOVSMI_STATUS_NOT_SUPPORTED;
  std::lock_guard<std::mutex> lock(g_mutex);
  const uint32_t live = live_counters_locked(p.gpu, group);
  // Free slots are the limit minus this GPU's live counters in the group, never below 0.
  const uint32_t limit = Gpu0::EVENT_COUNTERS_PER_GROUP;
  *available = live < limit ? limit - live : 0;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_create_counter(jovsmi_processor_handle processor_handle,
                                          jovsmi_event_type_t type,
                                          jovsmi_event_handle_t* evnt_handle) {
  FAKE_CALL(call);
  Processor p;
  jovsmi_event_group_t group;
  // The type decides the group, and it is checked before the handle. Types in neither group are
  // INVAL here, not NOT_SUPPORTED.
  if (evnt_handle == nullptr || !event_group_of(type, &group) ||
      !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // At the limit, creation fails. Destroying a counter of the same GPU and group frees a slot.
  if (live_counters_locked(p.gpu, group) >= Gpu0::EVENT_COUNTERS_PER_GROUP) {
    return JOVSMI_STATUS_OUT_OF_RESOURCES;
  }
  // Handles start at 1 and only grow, so a destroyed handle is not handed out again.
  const jovsmi_event_handle_t handle = g_next_counter++;
  g_counters[handle] = Counter{p.gpu, group, type, false};
  *evnt_handle = handle;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_control_counter(jovsmi_event_handle_t evt_handle,
                                           jovsmi_counter_command_t cmd, void* /*cmd_args*/) {
  FAKE_CALL(call);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_counters.find(evt_handle);
  if (it == g_counters.end()) return JOVSMI_STATUS_INVAL;
  switch (cmd) {
    case JOVSMI_CNTR_CMD_START: it->second.started = true; return JOVSMI_STATUS_SUCCESS;
    case JOVSMI_CNTR_CMD_STOP: it->second.started = false; return JOVSMI_STATUS_SUCCESS;
  }
  return JOVSMI_STATUS_INVAL;
}

jovsmi_status_t jovsmi_gpu_read_counter(jovsmi_event_handle_t evt_handle,
                                        jovsmi_counter_value_t* value) {
  FAKE_CALL(call);
  if (value == nullptr) return JOVSMI_STATUS_INVAL;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_counters.find(evt_handle);
  if (it == g_counters.end()) return JOVSMI_STATUS_INVAL;
  // A started counter returns a fixed value offset by its event type, which does not grow between
  // reads. A stopped counter reads all zeros.
  if (it->second.started) {
    value->value = static_cast<uint64_t>(Gpu0::EVENT_COUNT_BASE) + it->second.type;
    value->time_enabled = Gpu0::EVENT_RUNNING_NS;
    value->time_running = Gpu0::EVENT_RUNNING_NS;
  } else {
    value->value = 0;
    value->time_enabled = 0;
    value->time_running = 0;
  }
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_gpu_destroy_counter(jovsmi_event_handle_t evt_handle) {
  FAKE_CALL(call);
  std::lock_guard<std::mutex> lock(g_mutex);
  // erase returns how many entries it removed, 0 or 1, so destroying the same handle twice is
  // INVAL the second time.
  return g_counters.erase(evt_handle) == 1 ? JOVSMI_STATUS_SUCCESS : JOVSMI_STATUS_INVAL;
}

// ---- Topology and links -------------------------------------------------------------------

// GPUs sit two to a NUMA node and are linked to each other directly by chip-to-chip links.
jovsmi_status_t jovsmi_topo_get_numa_node_number(jovsmi_processor_handle processor_handle,
                                                 uint32_t* numa_node) {
  FAKE_CALL(call);
  Processor p;
  // GPUs 0 and 1 share node 0, GPUs 2 and 3 share node 1. All partitions of a GPU share its node.
  if (numa_node == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  *numa_node = p.gpu / 2;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_topo_get_link_weight(jovsmi_processor_handle processor_handle_src,
                                            jovsmi_processor_handle processor_handle_dst,
                                            uint64_t* weight) {
  FAKE_CALL(call);
  Processor src, dst;
  // Processors on the same GPU have weight 0; any two different GPUs have 15, since every pair is
  // linked directly.
  if (weight == nullptr || !processor_of(call.knobs(), processor_handle_src, &src) ||
      !processor_of(call.knobs(), processor_handle_dst, &dst)) {
    return JOVSMI_STATUS_INVAL;
  }
  *weight = src.gpu == dst.gpu ? 0 : 15;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_minmax_bandwidth_between_processors(
    jovsmi_processor_handle processor_handle_src, jovsmi_processor_handle processor_handle_dst,
    uint64_t* min_bandwidth, uint64_t* max_bandwidth) {
  FAKE_CALL(call);
  Processor src, dst;
  if (min_bandwidth == nullptr || max_bandwidth == nullptr ||
      !processor_of(call.knobs(), processor_handle_src, &src) ||
      !processor_of(call.knobs(), processor_handle_dst, &dst)) {
    return JOVSMI_STATUS_INVAL;
  }
  // Processors on one GPU are not joined by a link here, so there is no bandwidth to report.
  if (src.gpu == dst.gpu) return JOVSMI_STATUS_NOT_SUPPORTED;
  *min_bandwidth = 50000;
  *max_bandwidth = 50000;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_topo_get_link_type(jovsmi_processor_handle processor_handle_src,
                                          jovsmi_processor_handle processor_handle_dst,
                                          uint64_t* hops, jovsmi_link_type_t* type) {
  FAKE_CALL(call);
  Processor src, dst;
  // Different GPUs are always one hop apart over a direct link; processors on the same GPU are
  // zero hops apart and linked internally.
  if (hops == nullptr || type == nullptr ||
      !processor_of(call.knobs(), processor_handle_src, &src) ||
      !processor_of(call.knobs(), processor_handle_dst, &dst)) {
    return JOVSMI_STATUS_INVAL;
  }
  *hops = src.gpu == dst.gpu ? 0 : 1;
  *type = src.gpu == dst.gpu ? JOVSMI_LINK_TYPE_INTERNAL : JOVSMI_LINK_TYPE_TORV;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_is_P2P_accessible(jovsmi_processor_handle processor_handle_src,
                                         jovsmi_processor_handle processor_handle_dst,
                                         bool* accessible) {
  FAKE_CALL(call);
  Processor src, dst;
  // Answers true for any two listed processors, including two on the same GPU or the same
  // processor twice.
  if (accessible == nullptr || !processor_of(call.knobs(), processor_handle_src, &src) ||
      !processor_of(call.knobs(), processor_handle_dst, &dst)) {
    return JOVSMI_STATUS_INVAL;
  }
  *accessible = true;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_torv_link_status(jovsmi_processor_handle processor_handle,
                                                jovsmi_torv_link_status_t* link_status) {
  FAKE_CALL(call);
  Processor p;
  if (link_status == nullptr || !processor_of(call.knobs(), processor_handle, &p)) {
    return JOVSMI_STATUS_INVAL;
  }
  std::memset(link_status, 0, sizeof(*link_status));
  link_status->total_links = JOVSMI_MAX_NUM_TORV_LINKS;
  // Every link reads as up; the fake has no failing links.
  for (size_t i = 0; i < JOVSMI_MAX_NUM_TORV_LINKS; ++i) link_status->status[i] = JOVSMI_TORV_LINK_UP;
  return JOVSMI_STATUS_SUCCESS;
}

}  // extern "C"
