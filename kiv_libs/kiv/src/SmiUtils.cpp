// Device access layer: library session, flat GPU table and the lookups over it.
#include "kiv_lib/impl/SmiUtils.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivException.h"
#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

// The same bound as the per-GPU arrays of the public records.
constexpr size_t kMaxTableSlots = KIV_MAX_NUM_DEVICES;

// kUnknown marks a processor whose type query failed, not one of a named type.
enum class ProcessorKind { kGpu = 0, kOther = 1, kUnknown = 2 };

// A listed processor with its socket's position in the socket list and its own position within
// that socket.
struct ListedProcessor {
  jovsmi_processor_handle handle;
  uint32_t socket_index;
  uint32_t proc_index;
  ProcessorKind kind;
};

std::mutex s_session_mutex;
// Counts live SmiSession objects: the first initializes the library and the last shuts it down.
uint32_t s_session_count = 0;

std::mutex s_table_mutex;
// Each rebuild publishes a new const table, so a caller holding an earlier pointer keeps an
// unchanging snapshot.
std::shared_ptr<const GpuHandleTable> s_table;
// Parallel to the table: true while a slot still waits to be identified, which keeps the table
// incomplete.
std::vector<bool> s_retry_slot;
std::chrono::steady_clock::time_point s_table_listed_at;
// True only after a listing succeeded; an empty table from a failed listing leaves it false.
bool s_table_listed = false;
bool s_table_complete = false;
std::chrono::milliseconds s_retry_period(5000);

// A non-physical role or a nonzero instance makes the lookups read device_index as a socket and
// instance_index as a processor position.
bool is_partition_instance(const kiv_entity_info_t& info) {
  return info.entity_role != KIV_DEVICE_ROLE_PHYSICAL || info.instance_index != 0;
}

// Whether `elapsed` is still inside the re-listing period. A period too long to be held in the
// clock's own resolution is longer than any elapsed time the clock can report; converting it
// would overflow into a negative period and make every read re-list.
bool within_retry_period(std::chrono::steady_clock::duration elapsed,
                         std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLongestPeriod =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max());
  // A zero or negative period is never within, so an incomplete table is re-listed on every read.
  if (period <= std::chrono::milliseconds::zero()) return false;
  if (period > kLongestPeriod) return true;
  return elapsed < std::chrono::duration_cast<Clock::duration>(period);
}

// Lists every processor of every socket. Called with s_table_mutex held, so listings never
// overlap. `*out` is replaced only on success; a library exception passes through.
bool list_processors(std::vector<ListedProcessor>* out) {
  uint32_t socket_count = 0;
  // Count first, then fill; any library failure returns false before `*out` is touched.
  if (jovsmi_get_socket_handles(&socket_count, nullptr) != JOVSMI_STATUS_SUCCESS) return false;
  std::vector<jovsmi_socket_handle> sockets(socket_count, nullptr);
  if (!sockets.empty()) {
    if (jovsmi_get_socket_handles(&socket_count, sockets.data()) != JOVSMI_STATUS_SUCCESS) {
      return false;
    }
    // The fill may report fewer handles than counted, and only those are kept.
    sockets.resize(std::min<size_t>(socket_count, sockets.size()));
  }

  std::vector<ListedProcessor> listed;
  for (uint32_t s = 0; s < sockets.size(); ++s) {
    uint32_t n = 0;
    if (jovsmi_get_processor_handles(sockets[s], &n, nullptr) != JOVSMI_STATUS_SUCCESS) {
      return false;
    }
    std::vector<jovsmi_processor_handle> processors(n, nullptr);
    if (!processors.empty()) {
      if (jovsmi_get_processor_handles(sockets[s], &n, processors.data()) !=
          JOVSMI_STATUS_SUCCESS) {
        return false;
      }
      processors.resize(std::min<size_t>(n, processors.size()));
    }
    for (uint32_t p = 0; p < processors.size(); ++p) {
      jovsmi_processor_type_t type = JOVSMI_PROCESSOR_TYPE_UNKNOWN;
      ProcessorKind kind = ProcessorKind::kUnknown;
      // A failed type query leaves the processor as kUnknown rather than failing the listing.
      if (jovsmi_get_processor_type(processors[p], &type) == JOVSMI_STATUS_SUCCESS) {
        kind = type == JOVSMI_PROCESSOR_TYPE_JOV_GPU ? ProcessorKind::kGpu : ProcessorKind::kOther;
      }
      listed.push_back({processors[p], s, p, kind});
    }
  }
  *out = std::move(listed);
  return true;
}

// The slots of a first listing: the maker's GPUs, and a placeholder for each unidentified
// processor that may be one of them, so that later GPU indexes do not shift once it is known.
GpuHandleTable gpu_slots(const std::vector<ListedProcessor>& listed) {
  std::set<uint32_t> gpu_sockets;
  std::set<uint32_t> other_sockets;
  for (const ListedProcessor& p : listed) {
    if (p.kind == ProcessorKind::kGpu) gpu_sockets.insert(p.socket_index);
    if (p.kind == ProcessorKind::kOther) other_sockets.insert(p.socket_index);
  }

  GpuHandleTable table;
  for (const ListedProcessor& p : listed) {
    if (p.kind == ProcessorKind::kOther) continue;
    // An unknown processor is dropped only when its socket has no known GPU and some socket holds
    // a processor of another kind. Example: socket 0 a GPU, socket 1 unknown, socket 2 another
    // kind drops socket 1's; without socket 2 it becomes a placeholder.
    if (p.kind == ProcessorKind::kUnknown && gpu_sockets.count(p.socket_index) == 0 &&
        !other_sockets.empty()) {
      KIV_LOG(0, "JOV SMI cannot identify processor " << p.proc_index << " of socket "
                                                      << p.socket_index << "; KIV leaves it out");
      continue;
    }
    // Past the bound the remaining processors are left out, in listing order.
    if (table.size() >= kMaxTableSlots) {
      KIV_LOG(0, "JOV SMI lists more than " << kMaxTableSlots
                                            << " GPUs; KIV uses the first of them");
      break;
    }
    // Only identified GPUs start available; placeholders stay unavailable until a re-listing
    // identifies them.
    table.push_back({p.handle, p.socket_index, p.proc_index, p.kind == ProcessorKind::kGpu});
  }
  return table;
}

void publish_listing_locked(const std::vector<ListedProcessor>& listed) {
  GpuHandleTable table = gpu_slots(listed);
  if (table.empty()) {
    KIV_LOG(0, "build_flat_gpu_table: no JOV GPUs found; GPU table is empty");
  }
  // Each placeholder is marked as waiting, and any waiting slot makes the table incomplete and due
  // for retries.
  s_retry_slot.assign(table.size(), false);
  bool complete = true;
  for (uint32_t i = 0; i < table.size(); ++i) {
    if (table[i].available) continue;
    KIV_LOG(0, "JOV SMI cannot identify GPU " << i << "; it is unavailable until it can");
    s_retry_slot[i] = true;
    complete = false;
  }
  s_table_listed = true;
  s_table_complete = complete;
  s_table = std::make_shared<const GpuHandleTable>(std::move(table));
}

void reset_table_locked() {
  s_table.reset();
  s_retry_slot.clear();
  s_table_listed = false;
  s_table_complete = false;
}

// The time is taken before listing, so the retry period counts from the attempt even when it
// fails.
void build_table_locked() {
  s_table_listed_at = std::chrono::steady_clock::now();
  std::vector<ListedProcessor> listed;
  if (list_processors(&listed)) {
    publish_listing_locked(listed);
    return;
  }
  KIV_LOG(0, "JOV SMI could not list its processors; KIV sees no GPU until it can");
  s_retry_slot.clear();
  s_table_listed = false;
  s_table_complete = false;
  // A failed listing still publishes an empty table, so later reads retry after the period instead
  // of rebuilding, and s_table_listed stays false so the retry publishes a whole first listing.
  s_table = std::make_shared<const GpuHandleTable>();
}

// Re-lists for the slots that wait. Slots never move, appear or vanish, and each is matched by
// its own handle only, so a handle is never given out under two GPU indexes.
void retry_table_locked() {
  s_table_listed_at = std::chrono::steady_clock::now();
  std::vector<ListedProcessor> listed;
  if (!list_processors(&listed)) return;
  if (!s_table_listed) {
    publish_listing_locked(listed);
    return;
  }

  // The current table is copied, updated and republished; the previous object is never changed.
  GpuHandleTable table(*s_table);
  for (uint32_t i = 0; i < table.size(); ++i) {
    GpuHandleEntry& slot = table[i];
    auto found = std::find_if(listed.begin(), listed.end(), [&slot](const ListedProcessor& p) {
      return p.handle == slot.handle;
    });
    // A handle missing from the new listing makes its slot unavailable and waiting, even if it was
    // available before.
    if (found == listed.end()) {
      if (slot.available) {
        KIV_LOG(0, "JOV SMI no longer lists GPU " << i << "; it is unavailable");
        slot.available = false;
      }
      s_retry_slot[i] = true;
      continue;
    }
    // Positions follow the new listing even for available slots, which the partition lookups match
    // on.
    slot.socket_index = found->socket_index;
    slot.proc_index = found->proc_index;
    if (slot.available) continue;
    switch (found->kind) {
      case ProcessorKind::kGpu:
        slot.available = true;
        s_retry_slot[i] = false;
        KIV_LOG(1, "JOV SMI now identifies GPU " << i);
        break;
      case ProcessorKind::kOther:
        // Logs once, since the flag is cleared right after and the slot stops waiting.
        if (s_retry_slot[i]) {
          KIV_LOG(0, "GPU " << i << " is a processor of another kind; it stays unavailable");
        }
        s_retry_slot[i] = false;
        break;
      // Still unidentified: the slot keeps waiting for the next re-listing.
      case ProcessorKind::kUnknown:
        break;
    }
  }
  s_table_complete =
      std::none_of(s_retry_slot.begin(), s_retry_slot.end(), [](bool waits) { return waits; });
  s_table = std::make_shared<const GpuHandleTable>(std::move(table));
}

// The table after listing or re-listing as due; valid while s_table_mutex is held.
const GpuHandleTable& current_table_locked() {
  // The first read builds the table; later reads re-list only while it is incomplete and the
  // period has passed since the last attempt.
  if (!s_table) {
    build_table_locked();
  } else if (!s_table_complete &&
             !within_retry_period(std::chrono::steady_clock::now() - s_table_listed_at,
                                  s_retry_period)) {
    retry_table_locked();
  }
  return *s_table;
}

}  // namespace

// ---- flat GPU table -------------------------------------------------------------------------

std::shared_ptr<const GpuHandleTable> get_flat_gpu_table() {
  std::lock_guard<std::mutex> lock(s_table_mutex);
  current_table_locked();
  // The returned pointer stays valid after the lock is released, unlike the reference from
  // current_table_locked.
  return s_table;
}

void reset_flat_gpu_table() {
  std::lock_guard<std::mutex> lock(s_table_mutex);
  // The next read lists the library afresh.
  reset_table_locked();
}

void set_flat_gpu_table_retry_period(std::chrono::milliseconds period) {
  std::lock_guard<std::mutex> lock(s_table_mutex);
  s_retry_period = period;
}

// ---- library session ------------------------------------------------------------------------

SmiSession::SmiSession() {
  // Locks are always taken session first, then table, in both the constructor and destructor.
  std::lock_guard<std::mutex> session(s_session_mutex);
  if (s_session_count == 0) {
    // A failed init throws before the count rises, so the next session tries to initialize again.
    const jovsmi_status_t status = jovsmi_init(JOVSMI_INIT_JOV_GPUS);
    if (status != JOVSMI_STATUS_SUCCESS) {
      KIV_LOG(0, "jovsmi_init failed: " << static_cast<uint32_t>(status));
      throw KivException(KIV_ST_FAIL_LOAD_MODULE, "JOV SMI failed to initialize");
    }
    // Reset, list and, on failure, shut down under one hold of the table lock, so that no
    // reader lists in between and keeps a table the session did not make.
    std::lock_guard<std::mutex> table(s_table_mutex);
    try {
      reset_table_locked();
      // Builds the table right away, since the reset just cleared it; a failed listing does not
      // throw here.
      current_table_locked();
    } catch (...) {
      // On an exception the count is not raised, so the library is shut down to match the init
      // above.
      reset_table_locked();
      jovsmi_shut_down();
      throw;
    }
  }
  ++s_session_count;
}

SmiSession::~SmiSession() {
  std::lock_guard<std::mutex> session(s_session_mutex);
  // A destructor with no live count does nothing, so the count never wraps below zero.
  if (s_session_count == 0) return;
  if (--s_session_count != 0) return;
  // The table is dropped and the library shut down in one hold of the table lock: a reader in
  // between would list the library once more and keep a table that outlives the session.
  std::lock_guard<std::mutex> table(s_table_mutex);
  reset_table_locked();
  jovsmi_shut_down();
}

// ---- lookups --------------------------------------------------------------------------------

jovsmi_status_t get_processor_handle_from_id(uint32_t gpu_id,
                                             jovsmi_processor_handle* processor_handle) {
  if (processor_handle == nullptr) return JOVSMI_STATUS_INVAL;
  // Decoded before locking; the table lock is held only for the lookup.
  const kiv_entity_info_t info = kiv_get_info_from_entity_index(gpu_id);

  std::lock_guard<std::mutex> lock(s_table_mutex);
  const GpuHandleTable& table = current_table_locked();
  // Physical entity: device_index is the slot index, e.g. 2 in a two-slot table is out of bounds,
  // while a present but unavailable slot answers NOT_FOUND.
  if (!is_partition_instance(info)) {
    if (info.device_index >= table.size()) return JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS;
    const GpuHandleEntry& slot = table[info.device_index];
    if (!slot.available) return JOVSMI_STATUS_NOT_FOUND;
    *processor_handle = slot.handle;
    return JOVSMI_STATUS_SUCCESS;
  }

  // Partition instance: the first available slot with the matching socket and position answers;
  // only unavailable matches give NOT_FOUND and no match gives out of bounds.
  bool matched = false;
  for (const GpuHandleEntry& slot : table) {
    if (slot.socket_index != info.device_index || slot.proc_index != info.instance_index) continue;
    if (slot.available) {
      *processor_handle = slot.handle;
      return JOVSMI_STATUS_SUCCESS;
    }
    matched = true;
  }
  return matched ? JOVSMI_STATUS_NOT_FOUND : JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS;
}

jovsmi_status_t get_gpu_id_from_processor_handle(jovsmi_processor_handle processor_handle,
                                                 uint32_t* gpu_index) {
  if (gpu_index == nullptr) return JOVSMI_STATUS_INVAL;
  // Scans a snapshot without the lock; unavailable slots never match, so a placeholder's handle
  // gives no index.
  const std::shared_ptr<const GpuHandleTable> table = get_flat_gpu_table();
  for (uint32_t i = 0; i < table->size(); ++i) {
    const GpuHandleEntry& slot = (*table)[i];
    if (slot.available && slot.handle == processor_handle) {
      *gpu_index = i;
      return JOVSMI_STATUS_SUCCESS;
    }
  }
  return JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS;
}

jovsmi_status_t get_num_partition(uint32_t index, uint16_t* num_partition) {
  constexpr uint32_t kMaxPartitions = 8;
  if (num_partition == nullptr) return JOVSMI_STATUS_INVAL;
  const std::shared_ptr<const GpuHandleTable> table = get_flat_gpu_table();
  const kiv_entity_info_t info = kiv_get_info_from_entity_index(index);

  // A partition instance names its socket directly; a physical GPU takes the socket of its slot.
  uint32_t socket = info.device_index;
  if (!is_partition_instance(info)) {
    if (info.device_index >= table->size()) return JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS;
    socket = (*table)[info.device_index].socket_index;
  }

  // The socket's first available slot answers for it; a null handle there answers nothing,
  // and no later slot is asked in its place.
  const GpuHandleEntry* first_available = nullptr;
  // Counts every slot of the socket, available or not, for the fallback below.
  uint16_t socket_slots = 0;
  for (const GpuHandleEntry& slot : *table) {
    if (slot.socket_index != socket) continue;
    ++socket_slots;
    if (first_available == nullptr && slot.available) first_available = &slot;
  }
  if (first_available == nullptr || first_available->handle == nullptr) {
    return JOVSMI_STATUS_NOT_FOUND;
  }
  const jovsmi_processor_handle handle = first_available->handle;

  jovsmi_accelerator_partition_profile_t profile;
  std::memset(&profile, 0, sizeof(profile));
  uint32_t partition_id = 0;
  const jovsmi_status_t status =
      jovsmi_get_gpu_accelerator_partition_profile(handle, &profile, &partition_id);
  // A device without partition profiles counts as one partition.
  if (status == JOVSMI_STATUS_NOT_SUPPORTED) {
    *num_partition = 1;
    return JOVSMI_STATUS_SUCCESS;
  }
  if (status != JOVSMI_STATUS_SUCCESS) return status;
  // Only the socket's first partition, id 0, may answer for the whole socket.
  if (partition_id != 0) return JOVSMI_STATUS_UNEXPECTED_DATA;
  // Counts outside 1 to 8 are not trusted; e.g. 0 or 9 reported on a socket with 4 slots gives 4.
  if (profile.num_partitions >= 1 && profile.num_partitions <= kMaxPartitions) {
    *num_partition = static_cast<uint16_t>(profile.num_partitions);
  } else {
    // The library gave no usable count: every slot of the socket is one partition, the
    // unidentified ones included.
    *num_partition = socket_slots;
  }
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t get_socket_handles(std::vector<jovsmi_socket_handle>& sockets) {
  uint32_t count = 0;
  jovsmi_status_t status = jovsmi_get_socket_handles(&count, nullptr);
  if (status != JOVSMI_STATUS_SUCCESS) return status;
  sockets.assign(count, nullptr);
  if (sockets.empty()) return JOVSMI_STATUS_SUCCESS;
  status = jovsmi_get_socket_handles(&count, sockets.data());
  // The fill may report fewer sockets than asked for; what lies past them was never written.
  sockets.resize(status == JOVSMI_STATUS_SUCCESS ? std::min<size_t>(count, sockets.size()) : 0);
  return status;
}

jovsmi_status_t get_processor_handles(jovsmi_socket_handle socket,
                                      std::vector<jovsmi_processor_handle>& processors) {
  uint32_t count = 0;
  jovsmi_status_t status = jovsmi_get_processor_handles(socket, &count, nullptr);
  if (status != JOVSMI_STATUS_SUCCESS) return status;
  processors.assign(count, nullptr);
  if (processors.empty()) return JOVSMI_STATUS_SUCCESS;
  status = jovsmi_get_processor_handles(socket, &count, processors.data());
  processors.resize(status == JOVSMI_STATUS_SUCCESS ? std::min<size_t>(count, processors.size())
                                                    : 0);
  return status;
}

// Counts processors of every kind on every socket, not only table slots; the output is written
// only when every socket answered.
jovsmi_status_t get_processor_count(uint32_t& all_processor_count) {
  std::vector<jovsmi_socket_handle> sockets;
  jovsmi_status_t status = get_socket_handles(sockets);
  if (status != JOVSMI_STATUS_SUCCESS) return status;
  uint32_t total = 0;
  for (jovsmi_socket_handle socket : sockets) {
    uint32_t count = 0;
    status = jovsmi_get_processor_handles(socket, &count, nullptr);
    if (status != JOVSMI_STATUS_SUCCESS) return status;
    total += count;
  }
  all_processor_count = total;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t get_qef_partition_id(jovsmi_processor_handle proc, uint32_t* partition_id) {
  if (partition_id == nullptr) return JOVSMI_STATUS_INVAL;
  jovsmi_qef_info_t info;
  std::memset(&info, 0, sizeof(info));
  const jovsmi_status_t status = jovsmi_get_gpu_qef_info(proc, &info);
  // The partition id is written only on success.
  if (status == JOVSMI_STATUS_SUCCESS) *partition_id = info.current_partition_id;
  return status;
}

// ---- derived readings -----------------------------------------------------------------------

uint64_t count_pending_bad_pages(const jovsmi_retired_page_record_t* records, uint32_t count) {
  // A null array counts nothing, whatever `count` says.
  if (records == nullptr) return 0;
  uint64_t pending = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].status == JOVSMI_MEM_PAGE_STATUS_PENDING) ++pending;
  }
  return pending;
}

double derive_mem_activity_percent(double umc_activity_pct, bool have_prev,
                                   uint64_t prev_mem_activity_acc, uint64_t prev_firmware_ts,
                                   uint64_t cur_mem_activity_acc, uint64_t cur_firmware_ts,
                                   bool* have_rate) {
  // An all-ones reading marks a counter or timestamp the firmware does not support.
  constexpr uint64_t kNotSupported = ~uint64_t{0};
  constexpr double kTicksPerMs = 100000.0;
  constexpr double kMaxSampleWindowMs = 60000.0;
  if (have_rate != nullptr) *have_rate = false;
  // Falls back to the UMC reading, with no rate, when there is no previous sample, the counter
  // went backwards, the timestamp did not advance, or any reading is unsupported.
  if (!have_prev || cur_mem_activity_acc < prev_mem_activity_acc ||
      cur_firmware_ts <= prev_firmware_ts || prev_mem_activity_acc == kNotSupported ||
      cur_mem_activity_acc == kNotSupported || cur_firmware_ts == kNotSupported) {
    return umc_activity_pct;
  }
  // Example: timestamps 500000000 ticks apart are 5000 ms; an accumulator rise of 250000 gives 50
  // per ms, so 50 percent.
  const double elapsed_ms = static_cast<double>(cur_firmware_ts - prev_firmware_ts) / kTicksPerMs;
  // A window over 60 seconds also falls back, since the average over it is not used.
  if (!(elapsed_ms > 0.0) || elapsed_ms > kMaxSampleWindowMs) return umc_activity_pct;
  if (have_rate != nullptr) *have_rate = true;
  const double acc_pct =
      std::min(static_cast<double>(cur_mem_activity_acc - prev_mem_activity_acc) / elapsed_ms,
               100.0);
  // The larger of the two readings wins; with 50 from the accumulator and 30 from UMC, 50 is
  // returned.
  return std::max(acc_pct, umc_activity_pct);
}

}  // namespace kiv
}  // namespace jov
