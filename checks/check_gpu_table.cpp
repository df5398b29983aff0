// Checks of the device access layer: status mapping, logger, exception, the flat GPU table and
// its lookups, the library session, the partition component and the group settings. The
// program links no system-management library: the library functions that the components call
// are defined below, as fakes over an in-memory list of sockets and processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivException.h"
#include "kiv_lib/KivGroupSettings.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/impl/KivGroupSettingsImpl.h"
#include "kiv_lib/impl/KivPartitionImpl.h"
#include "kiv_lib/impl/Smi2KivError.h"
#include "kiv_lib/impl/SmiUtils.h"

#include "log_capture.h"

using jov::kiv::KivException;
using jov::kiv::KivLogger;
using jov::kiv::Smi2KivError;

namespace {

// ---- status mapping -------------------------------------------------------------------------

struct StatusRow {
  // Kept as a plain integer rather than the library's enum type so the table can also hold numbers
  // outside the library's statuses; the loop casts each one before mapping it.
  uint32_t smi;
  kiv_status_t kiv;
};

// Each library status with a KIV counterpart maps to it. Statuses without one, such as out of
// bounds, more data and unexpected data, map to the unknown error, and so do the arbitrary numbers
// 57, 1000 and the all-ones value.
TEST(StatusMapping, MapsEveryLibraryStatus) {
  const StatusRow rows[] = {
      {JOVSMI_STATUS_SUCCESS, KIV_ST_OK},
      {JOVSMI_STATUS_INVAL, KIV_ST_BAD_PARAMETER},
      {JOVSMI_STATUS_NOT_SUPPORTED, KIV_ST_NOT_SUPPORTED},
      {JOVSMI_STATUS_NO_PERM, KIV_ST_PERM_ERROR},
      {JOVSMI_STATUS_FILE_ERROR, KIV_ST_FILE_ERROR},
      {JOVSMI_STATUS_OUT_OF_RESOURCES, KIV_ST_INSUFF_RESOURCES},
      {JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, KIV_ST_UNKNOWN_ERROR},
      {JOVSMI_STATUS_NOT_FOUND, KIV_ST_NOT_FOUND},
      {JOVSMI_STATUS_MORE_DATA, KIV_ST_UNKNOWN_ERROR},
      {JOVSMI_STATUS_NO_DATA, KIV_ST_NO_DATA},
      {JOVSMI_STATUS_UNEXPECTED_DATA, KIV_ST_UNKNOWN_ERROR},
      {JOVSMI_STATUS_CORRUPTED_EEPROM, KIV_ST_CORRUPTED_EEPROM},
      {57, KIV_ST_UNKNOWN_ERROR},
      {1000, KIV_ST_UNKNOWN_ERROR},
      {0xFFFFFFFFu, KIV_ST_UNKNOWN_ERROR},
  };
  for (const StatusRow& row : rows) {
    // The raw number goes into the failure message so a failing row can be told apart from the
    // others.
    EXPECT_EQ(Smi2KivError(static_cast<jovsmi_status_t>(row.smi)), row.kiv) << "library status " << row.smi;
  }
}

// Sweeps every integer from 0 through 60, whether or not it names a library status, and expects
// none of them to come out as the KIV SMI error.
TEST(StatusMapping, NoLibraryStatusBecomesSmiError) {
  for (uint32_t s = 0; s <= 60; ++s) {
    EXPECT_NE(Smi2KivError(static_cast<jovsmi_status_t>(s)), KIV_ST_SMI_ERROR) << "library status " << s;
  }
}

// ---- logger -----------------------------------------------------------------------------------

// A logger of its own, on a string stream, constructed at the level given.
class LoggerAt {
 public:
  // Sets the level variable only around the logger's construction and restores it right after. The
  // level cases below still see gating by the row's level, so they rely on the logger taking its
  // level when it is built rather than on each call.
  explicit LoggerAt(const char* level) {
    const char* old = std::getenv("KIV_LOG_LEVEL");
    // The comma expression stores the old value and marks it as present together, only when the
    // variable was set. had_ then separates an unset variable from one set to an empty string when
    // it is restored.
    if (old != nullptr) saved_ = old, had_ = true;
    setenv("KIV_LOG_LEVEL", level, 1);
    // The logger writes into out_. out_ is declared before logger_, so it is destroyed after the
    // logger and outlives every write the logger can make.
    logger_.reset(new KivLogger(out_));
    if (had_) {
      setenv("KIV_LOG_LEVEL", saved_.c_str(), 1);
    } else {
      unsetenv("KIV_LOG_LEVEL");
    }
  }
  // Hands out the private logger, so cases never touch the process-wide one.
  KivLogger& logger() { return *logger_; }
  // Returns everything written so far. Text accumulates across calls, so a check must look for a
  // part that only one call writes.
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::unique_ptr<KivLogger> logger_;
  std::string saved_;
  bool had_ = false;
};

// Counts evaluations of the message expression. It stays 0 when the macro skips formatting for a
// severity that is not written.
int g_formatted = 0;
int formatted() { return ++g_formatted; }

// Each row lists, for severities 0, 1 and 2, whether the logger at that level writes. A message is
// written when its severity number is at most the level. For example, at level "1" severity 2 is
// neither formatted nor written, while severities 0 and 1 are both.
TEST(Logger, LevelGatesFormattingAndWriting) {
  struct Row {
    const char* level;
    bool writes[3];
  };
  const Row rows[] = {{"0", {true, false, false}}, {"1", {true, true, false}}, {"2", {true, true, true}}};
  for (const Row& row : rows) {
    LoggerAt at(row.level);
    for (uint32_t severity = 0; severity < 3; ++severity) {
      // The counter is reset before each call, so the check sees only that one call's evaluations.
      g_formatted = 0;
      KIV_LOG_TO(at.logger(), severity, "severity " << severity << " call " << formatted());
      EXPECT_EQ(g_formatted, row.writes[severity] ? 1 : 0)
          << "level " << row.level << ", severity " << severity << ": formatted when not written";
      // The text keeps the earlier severities' lines, but each line carries its own severity
      // number, so the search only finds this call's line.
      EXPECT_EQ(at.text().find("severity " + std::to_string(severity)) != std::string::npos,
                row.writes[severity])
          << "level " << row.level << ", severity " << severity;
    }
  }
}

TEST(Logger, LineIsHeaderTextAndOneNewline) {
  LoggerAt at("0");
  // The macro sits on the next line, so the expected header must name that line, not this one.
  const int line = __LINE__ + 1;
  KIV_LOG_TO(at.logger(), 0, "value " << 42);
  // The expected line is the logger's own header for severity 0, this file and that line, then the
  // formatted text and exactly one newline.
  const std::string expected =
      at.logger().get_log_header(0, __FILE__, line) + "value 42\n";
  EXPECT_EQ(at.text(), expected);
  // Checks separately that the header really carries the file name and line, so an empty header
  // cannot satisfy the equality above.
  EXPECT_NE(expected.find("check_gpu_table.cpp:" + std::to_string(line)), std::string::npos);
}

// Eight threads each write 200 lines whose body is 50 copies of one letter per thread. A line that
// mixed two writes would hold two different letters before its bar.
TEST(Logger, ConcurrentLinesNeverInterleave) {
  LoggerAt at("0");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&at, t] {
      const std::string body(50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) KIV_LOG_TO(at.logger(), 0, body << '|' << i);
    });
  }
  for (auto& thread : threads) thread.join();

  std::istringstream lines(at.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The header comes before the body, so the body is read as the 50 characters just before the
    // bar. The check that the bar sits at least 50 characters in keeps substr from starting before
    // the line.
    const size_t bar = line.find('|');
    ASSERT_NE(bar, std::string::npos) << line;
    ASSERT_GE(bar, 50u) << line;
    const std::string body = line.substr(bar - 50, 50);
    EXPECT_EQ(body, std::string(50, body[0])) << "interleaved line: " << line;
  }
  // 8 threads times 200 lines gives 1600. A lost line or a write split over two lines changes the
  // count.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, OneProcessWideInstance) {
  // Two calls must return the same object, not equal copies.
  EXPECT_EQ(&KivLogger::getLogger(), &KivLogger::getLogger());
}

// ---- exception --------------------------------------------------------------------------------

TEST(Exception, CarriesStatusAndDescription) {
  try {
    // Thrown by value and caught as std::exception, so the case also shows that KivException
    // derives from it.
    throw KivException(KIV_ST_FAIL_LOAD_MODULE, "JOV SMI failed to initialize");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "JOV SMI failed to initialize");
    // The dynamic cast recovers the KIV type from the base reference, and error_code then gives
    // back the status passed to the constructor.
    const auto* kiv = dynamic_cast<const KivException*>(&e);
    ASSERT_NE(kiv, nullptr);
    EXPECT_EQ(kiv->error_code(), KIV_ST_FAIL_LOAD_MODULE);
  }
}

}  // namespace

// ---- fake system-management library -----------------------------------------------------------

namespace {

struct FakeProcessor {
  uintptr_t id;  // the processor's handle is this number taken as a pointer
  // The type the fake reports for this processor when its type query succeeds.
  jovsmi_processor_type_t type;
  // When set, jovsmi_get_processor_type fails with the unknown error for this processor, which is
  // how the cases make a processor unidentifiable.
  bool type_fails;
};

using Sockets = std::vector<std::vector<FakeProcessor>>;

// Plain state, reset by the fixture. The components call the listing functions with the flat
// table's lock held and jovsmi_init / jovsmi_shut_down with the session lock held, which is what
// keeps these plain variables race-free when a case runs threads.
Sockets g_sockets;
// Makes the socket listing return the unknown error, leaving its outputs unwritten.
bool g_socket_list_fails;
// Makes the socket listing throw before it does anything else, including counting.
bool g_socket_list_throws;
// Counts only socket count queries, the calls with no handle array. The cases compare it before
// and after a read to see whether that read listed.
int g_listings;
int g_inits;
int g_shutdowns;
// Status that jovsmi_init returns. Only success marks the library as up.
jovsmi_status_t g_init_status;
// Makes any init whose flags include CPUs fail, before the up state is touched.
bool g_init_fails_with_cpus;
uint64_t g_init_flags;
// Partition count the profile query reports. 0 makes the query answer not supported unless
// g_profile_reports_zero is set.
uint32_t g_profile_partitions;
// Beyond the basic fake: what the partition and list-helper cases steer.
uint32_t g_profile_partition_id;
jovsmi_status_t g_profile_status;  // any status but success: the profile query fails with it
bool g_profile_reports_zero;       // the profile query succeeds with 0 partitions
// Written into the profile as its profile index, that is, the active profile.
uint32_t g_active_profile_index;
// Status of the profile-configuration query. Reset to not supported, so by default a GPU has no
// configurations.
jovsmi_status_t g_config_status;
// Copied out only when the configuration query succeeds.
jovsmi_accelerator_partition_profile_config_t g_config;
int g_socket_fill_delta;     // the socket fill reports this many more (or fewer) sockets
int g_processor_fill_delta;  // the same for the processor fill
bool g_library_up;           // between a jovsmi_init and its jovsmi_shut_down
int g_unbalanced_calls;      // an init while up or a shut-down while down
// Run inside jovsmi_shut_down after the library has been marked down, so it sees the library
// already shut.
std::function<void()> g_on_shutdown;

// Leaves g_sockets alone. Every case assigns its own listing before the first read.
void reset_fakes() {
  g_socket_list_fails = false;
  g_socket_list_throws = false;
  g_listings = 0;
  g_inits = 0;
  g_shutdowns = 0;
  g_init_status = JOVSMI_STATUS_SUCCESS;
  g_init_fails_with_cpus = false;
  g_init_flags = 0;
  g_profile_partitions = 0;
  g_profile_partition_id = 0;
  g_profile_status = JOVSMI_STATUS_SUCCESS;
  g_profile_reports_zero = false;
  g_active_profile_index = 0;
  g_config_status = JOVSMI_STATUS_NOT_SUPPORTED;
  // Zeroes every configuration entry, including those past num_resource_profiles.
  std::memset(&g_config, 0, sizeof(g_config));
  g_socket_fill_delta = 0;
  g_processor_fill_delta = 0;
  g_library_up = false;
  g_unbalanced_calls = 0;
  g_on_shutdown = nullptr;
}

// Scans every socket in listing order and returns the first processor whose id, taken as a handle,
// equals the one asked for. It returns null when none matches, which the type query turns into not
// found.
const FakeProcessor* find_processor(jovsmi_processor_handle handle) {
  for (const auto& socket : g_sockets) {
    for (const FakeProcessor& p : socket) {
      if (reinterpret_cast<jovsmi_processor_handle>(p.id) == handle) return &p;
    }
  }
  return nullptr;
}

// How many entries a fill writes and what count it reports, given the caller's array length.
void fill_counts(uint32_t available, uint32_t array_length, int delta, uint32_t* written,
                 uint32_t* reported) {
  // The fill writes at most as many entries as both the list holds and the caller's array allows.
  // For example, with 3 available and room for 3, a delta of -1 writes and reports 2. A delta of
  // +2 writes 3 but reports 5, and a negative delta larger than n writes and reports 0.
  const uint32_t n = std::min(available, array_length);
  if (delta < 0) {
    *written = n > static_cast<uint32_t>(-delta) ? n - static_cast<uint32_t>(-delta) : 0;
    *reported = *written;
  } else {
    *written = n;
    *reported = n + static_cast<uint32_t>(delta);
  }
}

}  // namespace

// A null handle array is a count query and is the only call that bumps g_listings. A non-null
// array is a fill that follows the fill deltas.
jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                          jovsmi_socket_handle* socket_handles) {
  // Throws ahead of every other branch, so a throwing listing neither counts nor writes.
  if (g_socket_list_throws) throw std::runtime_error("listing failed");
  if (g_socket_list_fails) return JOVSMI_STATUS_UNKNOWN_ERROR;
  if (socket_handles == nullptr) {
    ++g_listings;
    *socket_count = static_cast<uint32_t>(g_sockets.size());
    return JOVSMI_STATUS_SUCCESS;
  }
  uint32_t written = 0;
  // The reported count overwrites *socket_count. With a positive delta it exceeds what was
  // written.
  fill_counts(static_cast<uint32_t>(g_sockets.size()), *socket_count, g_socket_fill_delta,
              &written, socket_count);
  for (uint32_t i = 0; i < written; ++i) {
    // Socket handles are the 1-based socket positions taken as pointers, so no socket handle is
    // null. The processor listing reverses this.
    socket_handles[i] = reinterpret_cast<jovsmi_socket_handle>(static_cast<uintptr_t>(i + 1));
  }
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_processor_handles(jovsmi_socket_handle socket_handle,
                                             uint32_t* processor_count,
                                             jovsmi_processor_handle* processor_handles) {
  const uintptr_t socket = reinterpret_cast<uintptr_t>(socket_handle);
  // Handle 0 and any number past the socket list are refused as invalid, since handles start at 1.
  if (socket == 0 || socket > g_sockets.size()) return JOVSMI_STATUS_INVAL;
  // The 1-based handle becomes a 0-based index into g_sockets.
  const std::vector<FakeProcessor>& processors = g_sockets[socket - 1];
  if (processor_handles == nullptr) {
    *processor_count = static_cast<uint32_t>(processors.size());
    return JOVSMI_STATUS_SUCCESS;
  }
  uint32_t written = 0;
  fill_counts(static_cast<uint32_t>(processors.size()), *processor_count, g_processor_fill_delta,
              &written, processor_count);
  for (uint32_t i = 0; i < written; ++i) {
    // A processor's handle is its id as a pointer, so a processor with id 0 gets a null handle.
    processor_handles[i] = reinterpret_cast<jovsmi_processor_handle>(processors[i].id);
  }
  return JOVSMI_STATUS_SUCCESS;
}

// Answers by handle across every socket, not per socket. An unknown handle gives not found, and a
// processor marked type_fails gives the unknown error.
jovsmi_status_t jovsmi_get_processor_type(jovsmi_processor_handle processor_handle,
                                          jovsmi_processor_type_t* processor_type) {
  const FakeProcessor* p = find_processor(processor_handle);
  if (p == nullptr) return JOVSMI_STATUS_NOT_FOUND;
  if (p->type_fails) return JOVSMI_STATUS_UNKNOWN_ERROR;
  *processor_type = p->type;
  return JOVSMI_STATUS_SUCCESS;
}

// Every call counts and records its flags, the failing ones too. A CPU-including call that fails
// this way leaves the up state unchanged.
jovsmi_status_t jovsmi_init(uint64_t init_flags) {
  ++g_inits;
  g_init_flags = init_flags;
  if (g_init_fails_with_cpus && (init_flags & JOVSMI_INIT_JOV_CPUS) != 0) {
    return JOVSMI_STATUS_INIT_ERROR;
  }
  if (g_init_status == JOVSMI_STATUS_SUCCESS) {
    // A successful init while the library is already up counts as unbalanced.
    if (g_library_up) ++g_unbalanced_calls;
    g_library_up = true;
  }
  return g_init_status;
}

// Always succeeds. A shut-down while down counts as unbalanced, and the library is marked down
// before the callback runs.
jovsmi_status_t jovsmi_shut_down(void) {
  ++g_shutdowns;
  if (!g_library_up) ++g_unbalanced_calls;
  g_library_up = false;
  if (g_on_shutdown) g_on_shutdown();
  return JOVSMI_STATUS_SUCCESS;
}

// Any failing g_profile_status is returned first. Then a count of 0 means no profiles, unless
// g_profile_reports_zero asks for a successful answer of 0.
jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile(
    jovsmi_processor_handle, jovsmi_accelerator_partition_profile_t* profile,
    uint32_t* partition_id) {
  if (g_profile_status != JOVSMI_STATUS_SUCCESS) return g_profile_status;
  if (g_profile_partitions == 0 && !g_profile_reports_zero) return JOVSMI_STATUS_NOT_SUPPORTED;
  // Zeroes the whole profile first, so only the partition count and profile index carry values.
  std::memset(profile, 0, sizeof(*profile));
  profile->num_partitions = g_profile_partitions;
  profile->profile_index = g_active_profile_index;
  *partition_id = g_profile_partition_id;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile_config(
    jovsmi_processor_handle, jovsmi_accelerator_partition_profile_config_t* profile_config) {
  // The configuration is written only on success. On failure the caller's struct stays as it was.
  if (g_config_status == JOVSMI_STATUS_SUCCESS) *profile_config = g_config;
  return g_config_status;
}

// Always answers not supported, so the components under test get no QEF information.
jovsmi_status_t jovsmi_get_gpu_qef_info(jovsmi_processor_handle, jovsmi_qef_info_t*) {
  return JOVSMI_STATUS_NOT_SUPPORTED;
}

// Always answers not supported, so the components get no GPU metrics.
jovsmi_status_t jovsmi_get_gpu_metrics_info(jovsmi_processor_handle, jovsmi_gpu_metrics_t*) {
  return JOVSMI_STATUS_NOT_SUPPORTED;
}

// ---- flat GPU table, lookups, session ---------------------------------------------------------

namespace {

using jov::kiv::GpuHandleTable;
using jov::kiv::KivGroupSettingsImpl;
using jov::kiv::KivPartitionImpl;
using jov::kiv::SmiSession;
using jov::kiv::get_flat_gpu_table;
using jov::kiv::get_processor_handle_from_id;
using jov::kiv::reset_flat_gpu_table;
using jov::kiv::set_flat_gpu_table_retry_period;

// A processor the type query reports as a GPU.
FakeProcessor gpu(uintptr_t id) { return {id, JOVSMI_PROCESSOR_TYPE_JOV_GPU, false}; }
// A processor the type query reports as a CPU.
FakeProcessor cpu(uintptr_t id) { return {id, JOVSMI_PROCESSOR_TYPE_JOV_CPU, false}; }
// Typed as a GPU, but its type query fails, so it cannot be identified.
FakeProcessor unknown(uintptr_t id) { return {id, JOVSMI_PROCESSOR_TYPE_JOV_GPU, true}; }

// n sockets of one GPU each; socket i's GPU has id i + 1.
Sockets gpus(uint32_t n) {
  // For example, gpus(3) gives three sockets holding ids 1, 2 and 3, so slot i has handle i + 1.
  Sockets sockets;
  for (uint32_t i = 0; i < n; ++i) sockets.push_back({gpu(i + 1)});
  return sockets;
}

// socket is 0-based. For example, gpus_with_unidentified(4, 1) gives ids 1 to 4 with the type
// query of id 2 failing, so slot 1 becomes a placeholder.
Sockets gpus_with_unidentified(uint32_t n, uint32_t socket) {
  Sockets sockets = gpus(n);
  sockets[socket][0].type_fails = true;
  return sockets;
}

// The handle the fakes give processor n, for comparing against lookups.
jovsmi_processor_handle handle_of(uintptr_t n) {
  return reinterpret_cast<jovsmi_processor_handle>(n);
}

jovsmi_processor_handle lookup(uint32_t index, jovsmi_status_t* status = nullptr) {
  // Starts null so a failed lookup, which leaves the output alone, returns null.
  jovsmi_processor_handle handle = nullptr;
  const jovsmi_status_t s = get_processor_handle_from_id(index, &handle);
  if (status != nullptr) *status = s;
  return handle;
}

// Builds a GPU entity description and lets the KIV library turn it into an entity index, so the
// cases never depend on how that index is laid out.
uint32_t entity(uint32_t device, uint32_t instance, kiv_device_role_t role) {
  kiv_entity_info_t info;
  info.device_index = device;
  info.instance_index = instance;
  info.entity_role = role;
  info.device_type = KIV_DEVICE_TYPE_GPU;
  return kiv_get_entity_index_from_info(info);
}

uint32_t instance(uint32_t socket, uint32_t position) {
  return entity(socket, position, KIV_DEVICE_ROLE_PARTITION_INSTANCE);
}

// Reading the table may list first, so this can change the listing counters and the log.
std::vector<bool> availability() {
  std::vector<bool> flags;
  for (const auto& slot : *get_flat_gpu_table()) flags.push_back(slot.available);
  return flags;
}

// One expected lookup: the entity, the status, and for a success the handle's id.
struct Lookup {
  uint32_t entity;
  jovsmi_status_t status;
  uintptr_t handle;
};

// A failed lookup must also leave the handle null, so a stale handle cannot pass for success.
void expect_lookups(const std::vector<Lookup>& lookups) {
  for (const Lookup& l : lookups) {
    jovsmi_status_t status = JOVSMI_STATUS_SUCCESS;
    const jovsmi_processor_handle handle = lookup(l.entity, &status);
    EXPECT_EQ(status, l.status) << "entity " << l.entity;
    EXPECT_EQ(handle, l.status == JOVSMI_STATUS_SUCCESS ? handle_of(l.handle) : nullptr)
        << "entity " << l.entity;
  }
}

class GpuTable : public ::testing::Test {
 protected:
  // The retry period of 0 makes any read of a table with a waiting slot list again. The reset
  // makes each case start with no table.
  void SetUp() override {
    reset_fakes();
    set_flat_gpu_table_retry_period(std::chrono::milliseconds(0));
    reset_flat_gpu_table();
  }
  void TearDown() override {
    // Drops the table, so a later case does not start from this one's listing, and clears the
    // callback, which may capture the case's locals.
    reset_flat_gpu_table();
    g_on_shutdown = nullptr;
  }
};

// ---- slots of a first listing ----

TEST_F(GpuTable, FirstListingKeepsIndexesStable) {
  // Each row gives a listing, the availability of the slots its first listing makes, lookups by
  // flat index, and log lines that must each appear exactly once.
  struct Row {
    const char* name;
    Sockets sockets;
    std::vector<bool> availability;
    std::vector<Lookup> lookups;
    std::vector<std::string> log_lines;
  };
  const Row rows[] = {
      {"UnidentifiedGpuKeepsItsIndex",
       gpus_with_unidentified(4, 1),
       {true, false, true, true},
       {{0, JOVSMI_STATUS_SUCCESS, 1},
        {1, JOVSMI_STATUS_NOT_FOUND, 0},
        {2, JOVSMI_STATUS_SUCCESS, 3},
        {3, JOVSMI_STATUS_SUCCESS, 4},
        {4, JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 0}},
       {"JOV SMI cannot identify GPU 1; it is unavailable until it can"}},
      {"UnidentifiedFirstGpuKeepsItsIndex",
       gpus_with_unidentified(4, 0),
       {false, true, true, true},
       {{0, JOVSMI_STATUS_NOT_FOUND, 0},
        {1, JOVSMI_STATUS_SUCCESS, 2},
        {3, JOVSMI_STATUS_SUCCESS, 4}},
       {"JOV SMI cannot identify GPU 0; it is unavailable until it can"}},
      {"UnidentifiedProcessorNextToCpusIsLeftOut",
       {{gpu(1)}, {cpu(10), unknown(11)}, {unknown(20)}, {gpu(2)}},
       {true, true},
       {{0, JOVSMI_STATUS_SUCCESS, 1},
        {1, JOVSMI_STATUS_SUCCESS, 2},
        {2, JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 0}},
       {"JOV SMI cannot identify processor 1 of socket 1; KIV leaves it out",
        "JOV SMI cannot identify processor 0 of socket 2; KIV leaves it out"}},
      {"UnidentifiedPartitionOfAGpuIsAPlaceholder",
       {{gpu(1), unknown(2), gpu(3)}, {cpu(10)}},
       {true, false, true},
       {{2, JOVSMI_STATUS_SUCCESS, 3}},
       {"JOV SMI cannot identify GPU 1; it is unavailable until it can"}},
      {"EveryProcessorUnidentifiedAndNoOtherKind",
       {{unknown(1)}, {unknown(2), unknown(3)}},
       {false, false, false},
       {{2, JOVSMI_STATUS_NOT_FOUND, 0}},
       {"JOV SMI cannot identify GPU 2; it is unavailable until it can"}},
      {"EmptyListing",
       {},
       {},
       {{0, JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 0}},
       {"build_flat_gpu_table: no JOV GPUs found; GPU table is empty"}},
  };
  // One TEST_F runs SetUp once, so each row resets the table itself before setting its listing.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_flat_gpu_table();
    g_sockets = row.sockets;
    // Opened before the first read, which does the listing, so the capture holds that listing's
    // log lines.
    LogCapture log;
    EXPECT_EQ(availability(), row.availability);
    expect_lookups(row.lookups);
    for (const std::string& line : row.log_lines) EXPECT_EQ(log.lines_ending(line), 1) << line;
  }
}

// An empty listing succeeds with nothing to wait for, so even with a period of 0 the next read
// does not list again and still sees no GPU. Only a reset makes the two GPUs appear.
TEST_F(GpuTable, EmptyListingIsCompleteAndNotListedAgain) {
  g_sockets = {};
  EXPECT_TRUE(get_flat_gpu_table()->empty());
  const int listed = g_listings;
  g_sockets = gpus(2);
  EXPECT_TRUE(get_flat_gpu_table()->empty());
  EXPECT_EQ(g_listings, listed) << "an empty complete table was listed again";
  reset_flat_gpu_table();
  EXPECT_EQ(get_flat_gpu_table()->size(), 2u);
}

// ---- re-listing ----

TEST_F(GpuTable, RelistingMatchesEachSlotByItsOwnHandle) {
  // Each row lists a first table, changes the fake listing, and then does lookups. The first
  // lookup re-lists because a slot waits and the period is 0. The row then gives the slots and log
  // lines that result.
  struct Row {
    const char* name;
    Sockets before;
    std::vector<bool> availability_before;
    std::function<void()> change;
    std::vector<Lookup> lookups;  // the first of them re-lists
    std::vector<bool> availability_after;
    bool complete_after;  // no slot waits: further reads do not list
    std::vector<std::string> log_lines;
    std::vector<std::string> level1_lines;  // written once when the logger writes level 1
  };
  // In the rows below, a placeholder takes only the processor it was waiting for, a handle already
  // held by a slot is never handed to a second slot, and a slot whose GPU drops out of the listing
  // becomes unavailable. No row adds a slot on a re-listing.
  const Row rows[] = {
      {"RetryFillsThePlaceholderInPlace",
       gpus_with_unidentified(4, 1),
       {true, false, true, true},
       [] { g_sockets[1][0].type_fails = false; },
       {{1, JOVSMI_STATUS_SUCCESS, 2}, {2, JOVSMI_STATUS_SUCCESS, 3}},
       {true, true, true, true},
       true,
       {},
       {"JOV SMI now identifies GPU 1"}},
      {"RetryStopsForAProcessorOfAnotherKind",
       gpus_with_unidentified(3, 1),
       {true, false, true},
       [] { g_sockets[1] = {cpu(2)}; },
       {{0, JOVSMI_STATUS_SUCCESS, 1}, {1, JOVSMI_STATUS_NOT_FOUND, 0}},
       {true, false, true},
       true,
       {"GPU 1 is a processor of another kind; it stays unavailable"},
       {}},
      {"AnotherKindIsReportedOnceWhileAnotherSlotWaits",
       {{gpu(1)}, {unknown(2)}, {unknown(3)}},
       {true, false, false},
       [] { g_sockets[1] = {cpu(2)}; },
       {{1, JOVSMI_STATUS_NOT_FOUND, 0}, {2, JOVSMI_STATUS_NOT_FOUND, 0}},
       {true, false, false},
       false,
       {"GPU 1 is a processor of another kind; it stays unavailable"},
       {}},
      {"GpuNoLongerListedBecomesUnavailable",
       gpus_with_unidentified(4, 0),
       {false, true, true, true},
       [] { g_sockets.pop_back(); },
       {{3, JOVSMI_STATUS_NOT_FOUND, 0}, {1, JOVSMI_STATUS_SUCCESS, 2}},
       {false, true, true, false},
       false,
       {"JOV SMI no longer lists GPU 3; it is unavailable"},
       {}},
      {"RetryNeverGivesOneHandleToTwoIndexes",
       {{gpu(1)}, {unknown(2)}, {gpu(3)}},
       {true, false, true},
       [] { g_sockets[1] = {gpu(3)}; },
       {{1, JOVSMI_STATUS_NOT_FOUND, 0}, {2, JOVSMI_STATUS_SUCCESS, 3}},
       {true, false, true},
       false,
       {},
       {}},
      {"RetryFindsEachSlotByItsHandle",
       {{gpu(1), gpu(2)}, {unknown(3)}},
       {true, true, false},
       [] { g_sockets[0] = {gpu(2)}; },
       {{0, JOVSMI_STATUS_NOT_FOUND, 0},
        {1, JOVSMI_STATUS_SUCCESS, 2},
        {instance(0, 0), JOVSMI_STATUS_SUCCESS, 2}},
       {false, true, false},
       false,
       {"JOV SMI no longer lists GPU 0; it is unavailable"},
       {}},
      {"RetryGivesAPlaceholderOnlyItsOwnProcessor",
       {{gpu(1)}, {unknown(2)}},
       {true, false},
       [] { g_sockets[1] = {gpu(5)}; },
       {{1, JOVSMI_STATUS_NOT_FOUND, 0}, {2, JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 0}},
       {true, false},
       false,
       {},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_flat_gpu_table();
    g_sockets = row.before;
    // ASSERT rather than EXPECT: when the first table is not as expected, the rest of the row
    // would check nothing meaningful.
    ASSERT_EQ(availability(), row.availability_before);
    row.change();
    // Opened after the first listing, so it holds only the re-listing's lines.
    LogCapture log;
    expect_lookups(row.lookups);
    EXPECT_EQ(availability(), row.availability_after);
    const int listed = g_listings;
    // Two more reads. With a slot still waiting and a period of 0, each lists once, giving 2. With
    // nothing waiting, neither lists.
    lookup(0);
    lookup(1);
    EXPECT_EQ(g_listings - listed, row.complete_after ? 0 : 2)
        << (row.complete_after ? "the table is listed again with nothing left to fill"
                               : "a waiting table is not listed again once the period passed");
    for (const std::string& line : row.log_lines) EXPECT_EQ(log.lines_ending(line), 1) << line;
    // Level-1 lines are expected only when the shared logger writes level 1, which depends on the
    // environment the checks run in.
    const int level1 = KivLogger::getLogger().should_log(1) ? 1 : 0;
    for (const std::string& line : row.level1_lines) {
      EXPECT_EQ(log.lines_ending(line), level1) << line;
    }
  }
}

TEST_F(GpuTable, RetriesAtMostOncePerPeriod) {
  // The last two periods do not fit the clock's nanoseconds; they must still hold back listings.
  const std::chrono::milliseconds periods[] = {
      std::chrono::milliseconds(60000),
      std::chrono::milliseconds(9223372036855),
      std::chrono::milliseconds::max(),
  };
  for (const auto period : periods) {
    SCOPED_TRACE("period " + std::to_string(period.count()) + " ms");
    reset_flat_gpu_table();
    set_flat_gpu_table_retry_period(period);
    g_sockets = gpus_with_unidentified(4, 1);
    ASSERT_EQ(availability(), (std::vector<bool>{true, false, true, true}));
    const int listed = g_listings;
    // Ten lookups, including the waiting placeholder at index 1, all inside the period: none may
    // list.
    for (uint32_t index : {0, 1, 2, 3, 0, 1, 2, 3, 0, 1}) lookup(index);
    get_flat_gpu_table();
    EXPECT_EQ(g_listings, listed) << "listed again within the period";
    // Dropping the period to 0 lets the very next read list, exactly once.
    set_flat_gpu_table_retry_period(std::chrono::milliseconds(0));
    lookup(0);
    EXPECT_EQ(g_listings, listed + 1);
  }
}

// A failed first listing gives an empty table and one log line, but unlike an empty listing it is
// not complete. The next lookup lists again and finds both GPUs.
TEST_F(GpuTable, FailedFirstListingIsRetried) {
  g_sockets = gpus(2);
  g_socket_list_fails = true;
  {
    LogCapture log;
    EXPECT_TRUE(get_flat_gpu_table()->empty());
    EXPECT_EQ(log.lines_ending(
                  "JOV SMI could not list its processors; KIV sees no GPU until it can"),
              1);
  }
  g_socket_list_fails = false;
  EXPECT_EQ(lookup(1), handle_of(2));
  EXPECT_EQ(get_flat_gpu_table()->size(), 2u);
}

TEST_F(GpuTable, ListingThatThrowsPublishesNothing) {
  // A first listing that throws leaves no table: the next reader lists at once, whatever the
  // period, and finds the lock free.
  set_flat_gpu_table_retry_period(std::chrono::milliseconds(60000));
  g_sockets = gpus(2);
  g_socket_list_throws = true;
  // The listing throws out of the read itself, and the exception comes through unchanged.
  EXPECT_THROW(get_flat_gpu_table(), std::runtime_error);
  EXPECT_THROW(lookup(1), std::runtime_error) << "the reader after a throw did not list again";
  g_socket_list_throws = false;
  EXPECT_EQ(lookup(1), handle_of(2)) << "a first listing that threw held the next one back";

  // A re-listing that throws keeps the table it had.
  reset_flat_gpu_table();
  set_flat_gpu_table_retry_period(std::chrono::milliseconds(0));
  g_sockets = gpus_with_unidentified(3, 1);
  ASSERT_EQ(availability(), (std::vector<bool>{true, false, true}));
  g_socket_list_throws = true;
  EXPECT_THROW(lookup(0), std::runtime_error);
  // The long period stops the availability read below from listing again, so it shows the table
  // that was there before the throw.
  set_flat_gpu_table_retry_period(std::chrono::milliseconds(60000));
  EXPECT_EQ(availability(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lookup(2), handle_of(3));
}

// The re-listing fails while GPU 1 has become identifiable. The old table is kept, slot 1 stays a
// placeholder and nothing is logged. The first listing that succeeds then fills it.
TEST_F(GpuTable, FailedRelistingKeepsTheTable) {
  g_sockets = gpus_with_unidentified(3, 1);
  ASSERT_EQ(availability(), (std::vector<bool>{true, false, true}));
  g_socket_list_fails = true;
  g_sockets[1][0].type_fails = false;
  LogCapture log;
  EXPECT_EQ(availability(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(lookup(2), handle_of(3));
  g_socket_list_fails = false;
  EXPECT_EQ(availability(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(log.lines_ending(
                "JOV SMI could not list its processors; KIV sees no GPU until it can"),
            0)
      << "a failed re-listing is silent";
}

TEST_F(GpuTable, AtMostMaxDevicesSlots) {
  const std::string line = "JOV SMI lists more than 128 GPUs; KIV uses the first of them";
  struct Row {
    uint32_t gpus;
    int log_lines;
  };
  // 128 GPUs fill the table exactly with no log. 130 are cut to the first 128 in listing order,
  // logged once.
  for (const Row row : {Row{128, 0}, Row{130, 1}}) {
    SCOPED_TRACE(std::to_string(row.gpus) + " GPUs");
    reset_flat_gpu_table();
    g_sockets = gpus(row.gpus);
    LogCapture log;
    const auto table = get_flat_gpu_table();
    ASSERT_EQ(table->size(), 128u);
    EXPECT_EQ(table->back().handle, handle_of(128)) << "not the first 128 in listing order";
    EXPECT_EQ(log.lines_ending(line), row.log_lines);
  }
}

TEST_F(GpuTable, ListHelpersKeepOnlyWhatTheFillReported) {
  // The helpers must keep only the entries the fill reported, never more than the array they
  // passed. The processor count comes from count queries, which ignore the fill deltas.
  struct Row {
    const char* name;
    int socket_delta;
    int processor_delta;
    size_t sockets;
    size_t processors_of_socket_0;
    uint32_t processor_count;
    size_t slots;
  };
  const Row rows[] = {
      {"fills as counted", 0, 0, 3, 2, 6, 6},
      {"socket fill lowers the count", -1, 0, 2, 2, 4, 4},
      {"socket fill reports more than the array holds", 2, 0, 3, 2, 6, 6},
      {"processor fill lowers the count", 0, -1, 3, 1, 6, 3},
      {"processor fill reports more than the array holds", 0, 2, 3, 2, 6, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_flat_gpu_table();
    g_sockets = {{gpu(1), gpu(2)}, {gpu(3), gpu(4)}, {gpu(5), gpu(6)}};
    g_socket_fill_delta = row.socket_delta;
    g_processor_fill_delta = row.processor_delta;

    std::vector<jovsmi_socket_handle> sockets;
    EXPECT_EQ(jov::kiv::get_socket_handles(sockets), JOVSMI_STATUS_SUCCESS);
    EXPECT_EQ(sockets.size(), row.sockets);
    std::vector<jovsmi_processor_handle> processors;
    ASSERT_FALSE(sockets.empty());
    EXPECT_EQ(jov::kiv::get_processor_handles(sockets[0], processors), JOVSMI_STATUS_SUCCESS);
    EXPECT_EQ(processors.size(), row.processors_of_socket_0);
    // A kept entry that the fill never wrote would show up here as a null handle.
    EXPECT_EQ(std::count(processors.begin(), processors.end(), nullptr), 0);
    // Preset to a value no row expects, so an untouched output fails the check.
    uint32_t count = 99;
    EXPECT_EQ(jov::kiv::get_processor_count(count), JOVSMI_STATUS_SUCCESS);
    EXPECT_EQ(count, row.processor_count);
    EXPECT_EQ(get_flat_gpu_table()->size(), row.slots);
  }
}

// ---- lookups and partition counts ----

TEST_F(GpuTable, PartitionInstanceIsASlotOfTheTable) {
  // Socket 0 holds slots 0 and 2 around the placeholder at slot 1. Socket 1's GPU is slot 3.
  g_sockets = {{gpu(1), unknown(2), gpu(3)}, {gpu(4)}};
  expect_lookups({
      {instance(0, 0), JOVSMI_STATUS_SUCCESS, 1},
      {instance(0, 1), JOVSMI_STATUS_NOT_FOUND, 0},
      {instance(0, 2), JOVSMI_STATUS_SUCCESS, 3},
      {instance(1, 0), JOVSMI_STATUS_SUCCESS, 4},
      {instance(0, 3), JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 0},
      {instance(2, 0), JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 0},
      // A physical role with a non-zero instance index still names a socket position.
      {entity(0, 2, KIV_DEVICE_ROLE_PHYSICAL), JOVSMI_STATUS_SUCCESS, 3},
      {entity(1, 0, KIV_DEVICE_ROLE_PHYSICAL), JOVSMI_STATUS_NOT_FOUND, 0},
  });
}

TEST_F(GpuTable, NullOutputsAreInvalidArguments) {
  g_sockets = gpus(1);
  uint32_t id = 0;
  // Each lookup helper refuses a null output as an invalid argument, before looking at the index
  // or handle.
  EXPECT_EQ(get_processor_handle_from_id(0, nullptr), JOVSMI_STATUS_INVAL);
  EXPECT_EQ(jov::kiv::get_gpu_id_from_processor_handle(handle_of(1), nullptr),
            JOVSMI_STATUS_INVAL);
  EXPECT_EQ(jov::kiv::get_num_partition(0, nullptr), JOVSMI_STATUS_INVAL);
  EXPECT_EQ(jov::kiv::get_qef_partition_id(handle_of(1), nullptr), JOVSMI_STATUS_INVAL);
  // The same handle with a real output succeeds, so the refusals above come from the null output
  // alone.
  EXPECT_EQ(jov::kiv::get_gpu_id_from_processor_handle(handle_of(1), &id), JOVSMI_STATUS_SUCCESS);
}

TEST_F(GpuTable, GpuIdOfAHandleIsItsSlot) {
  // The CPU socket and the unidentified processor alone on its socket give no slot. gpu(1) and
  // gpu(2) become slots 0 and 1, and unknown(3) on gpu(2)'s socket becomes placeholder slot 2.
  g_sockets = {{cpu(10)}, {unknown(20)}, {gpu(1)}, {gpu(2), unknown(3)}};
  ASSERT_EQ(availability(), (std::vector<bool>{true, true, false}));
  struct Row {
    uintptr_t handle;
    jovsmi_status_t status;
    uint32_t index;
  };
  // A CPU's handle and a placeholder's handle both answer out of bounds, since no slot can be
  // found by them.
  for (const Row row : {Row{1, JOVSMI_STATUS_SUCCESS, 0}, Row{2, JOVSMI_STATUS_SUCCESS, 1},
                        Row{10, JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 99},
                        Row{3, JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 99}}) {
    // Preset to 99, so the rows that fail show the index is left untouched.
    uint32_t index = 99;
    EXPECT_EQ(jov::kiv::get_gpu_id_from_processor_handle(handle_of(row.handle), &index),
              row.status)
        << "handle " << row.handle;
    EXPECT_EQ(index, row.index) << "handle " << row.handle;
  }
}

TEST_F(GpuTable, PartitionCountBranches) {
  g_sockets = {{gpu(1), unknown(2), gpu(3)}, {gpu(4)}};
  // The table is not reset between rows, so every row reads the same table: socket 0 holds slots
  // 0, 1 and 2, and socket 1 holds slot 3.
  struct Row {
    const char* name;
    jovsmi_status_t library;  // what the profile query answers
    uint32_t reported;        // its partition count on success
    uint32_t partition_id;    // its partition id on success
    uint32_t index;
    jovsmi_status_t status;
    uint16_t partitions;  // 77: left untouched
  };
  const jovsmi_status_t ok = JOVSMI_STATUS_SUCCESS;
  // A count of 0, a count above 8, or the all-ones value falls back to the number of slots on the
  // GPU's socket, placeholder included: 3 for socket 0, 1 for socket 1. A partition id of 2 is
  // unexpected data, and other query failures pass through with the output untouched.
  const Row rows[] = {
      {"no usable count: the socket's slots, placeholder included", ok, 0xFFFFFFFF, 0, 0, ok, 3},
      {"no usable count on a socket of one slot", ok, 0xFFFFFFFF, 0, 3, ok, 1},
      {"a count of 0 is no usable count", ok, 0, 0, 2, ok, 3},
      {"a count above 8 is no usable count", ok, 9, 0, 0, ok, 3},
      {"a count of 8", ok, 8, 0, 0, ok, 8},
      {"a count of 1", ok, 1, 0, 3, ok, 1},
      {"no profiles: one partition", JOVSMI_STATUS_NOT_SUPPORTED, 0, 0, 0, ok, 1},
      {"another failure of the query", JOVSMI_STATUS_NO_PERM, 0, 0, 0, JOVSMI_STATUS_NO_PERM, 77},
      {"a partition id of 2", ok, 4, 2, 0, JOVSMI_STATUS_UNEXPECTED_DATA, 77},
      {"a placeholder's GPU counts through its socket", ok, 4, 0, 1, ok, 4},
      {"a partition instance names its socket", ok, 4, 0, instance(1, 0), ok, 4},
      {"a GPU index past the table", ok, 4, 0, 4, JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS, 77},
      {"a socket the table does not hold", ok, 4, 0, instance(5, 0), JOVSMI_STATUS_NOT_FOUND, 77},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A not-supported row is made by a successful status with 0 partitions and no reports_zero,
    // since that is how the fake answers not supported.
    g_profile_status = row.library == JOVSMI_STATUS_NOT_SUPPORTED ? ok : row.library;
    g_profile_partitions = row.library == JOVSMI_STATUS_NOT_SUPPORTED ? 0 : row.reported;
    // Only a successful row reporting 0 asks the fake for a real answer of 0.
    g_profile_reports_zero = row.library == ok && row.reported == 0;
    g_profile_partition_id = row.partition_id;
    uint16_t partitions = 77;
    EXPECT_EQ(jov::kiv::get_num_partition(row.index, &partitions), row.status);
    EXPECT_EQ(partitions, row.partitions);
  }
}

TEST_F(GpuTable, PartitionCountOfASocketWithoutAvailableSlot) {
  struct Row {
    const char* name;
    Sockets sockets;
  };
  // In both rows socket 0 gives no usable handle to ask about, so the count is not found and the
  // output keeps 77.
  const Row rows[] = {
      {"no slot of the socket is available", {{unknown(1), unknown(2)}, {gpu(3)}}},
      // The socket's first available slot decides; a later one is not asked in its place.
      {"the first available slot has a null handle", {{gpu(0), gpu(2)}, {gpu(3)}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_flat_gpu_table();
    g_sockets = row.sockets;
    g_profile_partitions = 2;
    uint16_t partitions = 77;
    EXPECT_EQ(jov::kiv::get_num_partition(0, &partitions), JOVSMI_STATUS_NOT_FOUND);
    EXPECT_EQ(partitions, 77);
  }
}

// ---- partition component ----

TEST_F(GpuTable, PartitionComponentMapsCountStatuses) {
  // Socket 0 holds two placeholders and socket 1 one GPU, slot 2, so flat index 3 is past the
  // table.
  g_sockets = {{unknown(1), unknown(2)}, {gpu(3)}};
  g_profile_partitions = 2;
  KivPartitionImpl partition;
  struct Row {
    const char* name;
    uint32_t index;
    kiv_status_t status;
    uint16_t partitions;
  };
  // The component maps not found to not found and out of bounds to the unknown error, and on
  // failure it leaves the output untouched.
  const Row rows[] = {
      {"a GPU", 2, KIV_ST_OK, 2},
      {"a GPU whose socket has no available slot", 0, KIV_ST_NOT_FOUND, 77},
      {"a GPU index past the table", 3, KIV_ST_UNKNOWN_ERROR, 77},
      {"a socket the table does not hold", instance(7, 0), KIV_ST_NOT_FOUND, 77},
  };
  for (const Row& row : rows) {
    uint16_t partitions = 77;
    EXPECT_EQ(partition.kiv_get_num_partition_impl(row.index, &partitions), row.status)
        << row.name;
    EXPECT_EQ(partitions, row.partitions) << row.name;
  }
  // A null output gives the unknown error here, not a bad parameter.
  EXPECT_EQ(partition.kiv_get_num_partition_impl(2, nullptr), KIV_ST_UNKNOWN_ERROR);
}

TEST_F(GpuTable, PartitionProfileScansEveryEntry) {
  g_sockets = {{gpu(1), gpu(2)}};
  KivPartitionImpl partition;
  kiv_resource_profile_t profile;
  // A null profile is refused before the entity or resource type is looked at.
  EXPECT_EQ(partition.kiv_instance_profile_get_impl(0, KIV_ACCELERATOR_XCC, nullptr),
            KIV_ST_BAD_PARAMETER);

  // Without profile configurations a GPU holds none of any resource, whatever the type.
  for (kiv_instance_resource_type_t type : {KIV_ACCELERATOR_XCC, KIV_ACCELERATOR_ENCODER}) {
    // The resource fields are preset to 5 so the case can see them set to 0.
    profile = {type, 5, 5};
    EXPECT_EQ(partition.kiv_instance_profile_get_impl(0, type, &profile), KIV_ST_OK);
    EXPECT_EQ(profile.partition_resource, 0u);
    EXPECT_EQ(profile.num_partitions_share_resource, 0u);
    EXPECT_EQ(profile.resource_type, type) << "the caller's resource type was written";
  }

  // Entries past the configuration's own count are still found.
  g_config_status = JOVSMI_STATUS_SUCCESS;
  g_profile_partitions = 2;
  g_active_profile_index = 3;
  g_config.num_resource_profiles = 1;
  // Unused entries name a profile no lookup asks for (zeroed ones would read as profile 0).
  for (auto& entry : g_config.resource_profiles) entry.profile_index = 99;
  // Entry fields, as the rows read them: profile index, resource type, resource count, and number
  // of partitions sharing it. Entry 0 names profile 9, which no row asks for, and entries 20, 30
  // and 31 lie past the configuration's count of 1.
  g_config.resource_profiles[0] = {9, JOVSMI_ACCELERATOR_XCC, 1, 1, {0, 0}};
  g_config.resource_profiles[20] = {0, JOVSMI_ACCELERATOR_XCC, 8, 1, {0, 0}};
  g_config.resource_profiles[30] = {3, JOVSMI_ACCELERATOR_XCC, 4, 2, {0, 0}};
  g_config.resource_profiles[31] = {3, JOVSMI_ACCELERATOR_DECODER, 2, 4, {0, 0}};
  struct Row {
    const char* name;
    uint32_t entity;
    kiv_instance_resource_type_t type;
    kiv_status_t status;
    uint32_t resource;
    uint32_t sharing;
  };
  // A GPU reads profile 0, entry 20, giving 8 and 1. A partition instance reads the active profile
  // 3: entries 30 and 31 for XCC and decoders. A resource with no entry gives the unknown error
  // with both fields zeroed.
  const Row rows[] = {
      {"a GPU reads profile 0", 0, KIV_ACCELERATOR_XCC, KIV_ST_OK, 8, 1},
      {"a partition instance reads the active profile", instance(0, 1), KIV_ACCELERATOR_XCC,
       KIV_ST_OK, 4, 2},
      {"decoders of the active profile", instance(0, 1), KIV_ACCELERATOR_DECODER, KIV_ST_OK, 2,
       4},
      {"the role decides, not the instance index", entity(0, 1, KIV_DEVICE_ROLE_PHYSICAL),
       KIV_ACCELERATOR_XCC, KIV_ST_OK, 8, 1},
      {"no entry for the resource", 0, KIV_ACCELERATOR_DECODER, KIV_ST_UNKNOWN_ERROR, 0, 0},
      {"encoders are not supported", 0, KIV_ACCELERATOR_ENCODER, KIV_ST_NOT_SUPPORTED, 0, 0},
      {"an entity past the table", 5, KIV_ACCELERATOR_XCC, KIV_ST_UNKNOWN_ERROR, 0, 0},
  };
  for (const Row& row : rows) {
    profile = {row.type, 5, 5};
    EXPECT_EQ(partition.kiv_instance_profile_get_impl(row.entity, row.type, &profile), row.status)
        << row.name;
    EXPECT_EQ(profile.partition_resource, row.resource) << row.name;
    EXPECT_EQ(profile.num_partitions_share_resource, row.sharing) << row.name;
  }

  // A failing configuration query becomes the unknown error.
  g_config_status = JOVSMI_STATUS_UNKNOWN_ERROR;
  EXPECT_EQ(partition.kiv_instance_profile_get_impl(0, KIV_ACCELERATOR_XCC, &profile),
            KIV_ST_UNKNOWN_ERROR);
  g_config_status = JOVSMI_STATUS_SUCCESS;
  // With no profiles the active profile cannot be read, and even entity 0, which reads profile 0,
  // is expected to fail.
  g_profile_partitions = 0;  // the active profile cannot be read
  EXPECT_EQ(partition.kiv_instance_profile_get_impl(0, KIV_ACCELERATOR_XCC, &profile),
            KIV_ST_UNKNOWN_ERROR);
}

// ---- group settings over the table ----

TEST_F(GpuTable, GroupKeepsAPartitionInstanceOfAnUnidentifiedGpu) {
  // Socket 0 has two placeholders and no identified GPU, yet its slots are still group members.
  g_sockets = {{unknown(1), unknown(2)}, {gpu(3)}};
  KivGroupSettingsImpl groups(std::make_shared<KivPartitionImpl>());
  kiv_gpu_group_t group = 0;
  ASSERT_EQ(groups.kiv_group_gpu_create("group", &group), KIV_ST_OK);
  // A partition instance on a socket with no identified GPU is accepted, and so is the
  // placeholder's plain GPU index.
  EXPECT_EQ(groups.kiv_group_gpu_add(group, instance(0, 1)), KIV_ST_OK);
  EXPECT_EQ(groups.kiv_group_gpu_add(group, 0), KIV_ST_OK);
  {
    LogCapture log;
    EXPECT_EQ(groups.kiv_group_gpu_add(group, instance(0, 2)), KIV_ST_NOT_FOUND)
        << "socket 0 has no third processor";
    // The log line gives the entity index, its decoded device index, instance index and role, and
    // the status returned by get_num_partition.
    EXPECT_EQ(log.lines_ending("kiv_group_gpu_add: get_num_partition failed for gpu_index=" +
                               std::to_string(instance(0, 2)) +
                               " device_index=0 instance_index=2 role=1 status=6"),
              1);
  }
  EXPECT_EQ(groups.kiv_group_gpu_add(group, entity(9, 1, KIV_DEVICE_ROLE_PHYSICAL)),
            KIV_ST_NOT_FOUND)
      << "there is no socket 9";
  kiv_resource_profile_t profile = {};
  // The profile of a partition instance on an unidentified GPU is not found, and its fields stay
  // 0.
  EXPECT_EQ(KivPartitionImpl().kiv_instance_profile_get_impl(instance(0, 1), KIV_ACCELERATOR_XCC,
                                                             &profile),
            KIV_ST_NOT_FOUND);
  EXPECT_EQ(profile.partition_resource, 0u);
  EXPECT_EQ(profile.num_partitions_share_resource, 0u);
}

TEST_F(GpuTable, GroupChecksPartitionInstancesAgainstTheCount) {
  g_sockets = {{gpu(1)}, {gpu(2)}};
  KivGroupSettingsImpl groups(std::make_shared<KivPartitionImpl>());
  kiv_gpu_group_t group = 0;
  ASSERT_EQ(groups.kiv_group_gpu_create("partitions", &group), KIV_ST_OK);
  // With 4 partitions, instance indexes 0 to 3 are accepted and 4 is refused.
  g_profile_partitions = 4;
  EXPECT_EQ(groups.kiv_group_gpu_add(group, instance(0, 3)), KIV_ST_OK);
  EXPECT_EQ(groups.kiv_group_gpu_add(group, instance(0, 4)), KIV_ST_BAD_PARAMETER);
  // The fake now answers not supported, which counts as one partition. Instance 0 of socket 1 is
  // then expected to be refused, while the plain GPU index 1 is accepted.
  g_profile_partitions = 0;  // one partition
  EXPECT_EQ(groups.kiv_group_gpu_add(group, instance(1, 0)), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_gpu_add(group, 1), KIV_ST_OK);
  EXPECT_EQ(groups.kiv_group_gpu_add(group, 1), KIV_ST_BAD_PARAMETER) << "added twice";
  // group + 1 was never created, so the group itself is not found.
  EXPECT_EQ(groups.kiv_group_gpu_add(group + 1, 1), KIV_ST_GROUP_NOT_FOUND);

  kiv_group_info_t info;
  // Fills the info with 0xAB bytes, so any entry written past the count would show.
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(groups.kiv_group_gpu_get_info(group, &info), KIV_ST_OK);
  EXPECT_STREQ(info.group_name, "partitions");
  ASSERT_EQ(info.count, 2u);
  EXPECT_EQ(info.entity_ids[0], instance(0, 3));
  EXPECT_EQ(info.entity_ids[1], 1u);
  EXPECT_EQ(info.entity_ids[2], 0xABABABABu) << "entries past the count were written";
}

TEST_F(GpuTable, GroupHoldsAtMost64Entities) {
  // 66 GPUs, so indexes 64 and 65 exist and a refusal can only come from the group's size.
  g_sockets = gpus(66);
  KivGroupSettingsImpl groups(std::make_shared<KivPartitionImpl>());
  kiv_gpu_group_t group = 0;
  ASSERT_EQ(groups.kiv_group_gpu_create("full", &group), KIV_ST_OK);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(groups.kiv_group_gpu_add(group, i), KIV_ST_OK) << i;
  EXPECT_EQ(groups.kiv_group_gpu_add(group, 64), KIV_ST_MAX_LIMIT);
  // The duplicate check comes before the size check, so a full group still answers bad parameter
  // for a member it holds.
  EXPECT_EQ(groups.kiv_group_gpu_add(group, 63), KIV_ST_BAD_PARAMETER)
      << "a duplicate is refused as such even when the group is full";
  kiv_group_info_t info;
  ASSERT_EQ(groups.kiv_group_gpu_get_info(group, &info), KIV_ST_OK);
  EXPECT_EQ(info.count, 64u);
}

// ---- library session ----

TEST_F(GpuTable, SessionCountsItsReferences) {
  g_sockets = gpus(2);
  {
    // Only the first live session initialises the library, and only the last one to end shuts it
    // down.
    SmiSession first;
    EXPECT_EQ(g_inits, 1);
    {
      SmiSession second;
      EXPECT_EQ(g_inits, 1);
    }
    EXPECT_EQ(g_shutdowns, 0);
  }
  EXPECT_EQ(g_shutdowns, 1);
  EXPECT_EQ(g_unbalanced_calls, 0);
}

TEST_F(GpuTable, SessionInitFailureThrowsAndLeavesNoReference) {
  g_sockets = gpus(2);
  // The failed init must throw a KivException carrying the load-module status and log the
  // library's status, and must leave no reference behind.
  g_init_status = JOVSMI_STATUS_INIT_ERROR;
  {
    LogCapture log;
    try {
      SmiSession session;
      ADD_FAILURE() << "a session started on a library that failed to initialise";
    } catch (const KivException& e) {
      EXPECT_EQ(e.error_code(), KIV_ST_FAIL_LOAD_MODULE);
      EXPECT_STREQ(e.what(), "JOV SMI failed to initialize");
    }
    EXPECT_EQ(log.lines_ending("jovsmi_init failed: 18"), 1);
  }
  // No session was counted, so none shuts the library down.
  EXPECT_EQ(g_shutdowns, 0);
  g_init_status = JOVSMI_STATUS_SUCCESS;
  const int inits = g_inits;
  {
    SmiSession session;
    EXPECT_EQ(g_inits, inits + 1) << "the failed session left a reference behind";
  }
  EXPECT_EQ(g_shutdowns, 1);
}

TEST_F(GpuTable, SessionFallsBackToGpusOnly) {
  g_sockets = gpus(2);
  // Any init that asks for CPUs fails here. The case expects a single init call whose flags are
  // the GPU flag alone, and a working table.
  g_init_fails_with_cpus = true;
  {
    SmiSession session;
    EXPECT_EQ(g_inits, 1) << "the library is initialised once, with no second attempt";
    EXPECT_EQ(g_init_flags, static_cast<uint64_t>(JOVSMI_INIT_JOV_GPUS));
    EXPECT_EQ(lookup(1), handle_of(2));
  }
  EXPECT_EQ(g_shutdowns, 1);
}

TEST_F(GpuTable, SessionReleasesJovSmiWhenListingThrows) {
  g_sockets = gpus(2);
  // The session's listing throws after the library came up. The exception leaves the constructor
  // unchanged and the library is shut down once.
  g_socket_list_throws = true;
  try {
    SmiSession session;
    ADD_FAILURE() << "a session started although its listing threw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "listing failed") << "not the library's own exception";
  }
  EXPECT_EQ(g_shutdowns, 1) << "the reference jovsmi_init() took leaked";
  g_socket_list_throws = false;
  const int inits = g_inits;
  {
    SmiSession session;
    EXPECT_EQ(g_inits, inits + 1);
    EXPECT_EQ(lookup(1), handle_of(2));
  }
  EXPECT_EQ(g_shutdowns, 2);
  // The next session starts from scratch, and the init and shut-down calls stay paired.
  EXPECT_EQ(g_unbalanced_calls, 0);
}

TEST_F(GpuTable, SessionListsTheGpusAgain) {
  g_sockets = gpus(2);
  ASSERT_EQ(lookup(1), handle_of(2));
  // A session start lists again and does not keep the table read before it, so lookups see the new
  // handles.
  g_sockets = {{gpu(101)}, {gpu(102)}};
  {
    SmiSession session;
    EXPECT_EQ(lookup(1), handle_of(102));
  }
  // Ending the last session drops the table, so the next read lists again and sees 202.
  g_sockets = {{gpu(201)}, {gpu(202)}};
  EXPECT_EQ(lookup(1), handle_of(202)) << "the table outlived the last session";
}

TEST_F(GpuTable, NoReaderListsBetweenTheLastSessionsResetAndShutDown) {
  g_sockets = gpus(2);
  std::thread reader;
  std::atomic<bool> reader_done(false);
  bool listed_before_shut_down_returned = false;
  // Runs inside the last session's shut-down. It starts a reader and waits 100 ms. A reader not
  // held off by the table lock would have listed by then, so reader_done must still be false.
  g_on_shutdown = [&] {
    reader = std::thread([&reader_done] {
      get_flat_gpu_table();
      reader_done = true;
    });
    // A reader that is not held back by the table lock lists well within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listed_before_shut_down_returned = reader_done;
  };
  { SmiSession session; }
  // The reader was created inside the callback. The callback has run once the session's scope
  // ends, so the thread object exists to join.
  reader.join();
  EXPECT_FALSE(listed_before_shut_down_returned)
      << "a reader listed JOV SMI while the last session was shutting it down";
  EXPECT_EQ(g_shutdowns, 1);
}

TEST_F(GpuTable, LookupsWhileSessionsStartAndEnd) {
  // A waiting slot and a period of 0 make every read list again, so snapshots are replaced
  // while other threads read them.
  g_sockets = gpus_with_unidentified(4, 1);
  g_profile_partitions = 2;
  std::atomic<int> wrong(0);
  std::vector<std::thread> threads;
  // Four readers check slot handles, the placeholder's status, the snapshot's size and the
  // partition count while tables are replaced under them. Any mismatch bumps wrong.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 200; ++i) {
        jovsmi_status_t status = JOVSMI_STATUS_SUCCESS;
        if (lookup(0) != handle_of(1) || lookup(3) != handle_of(4)) ++wrong;
        if (lookup(1, &status) != nullptr || status != JOVSMI_STATUS_NOT_FOUND) ++wrong;
        const auto table = get_flat_gpu_table();
        if (table->size() != 4 || (*table)[2].handle != handle_of(3)) ++wrong;
        uint16_t partitions = 0;
        if (jov::kiv::get_num_partition(2, &partitions) != JOVSMI_STATUS_SUCCESS ||
            partitions != 2) {
          ++wrong;
        }
      }
    });
  }
  // Two threads start and end sessions 100 times each, so the library goes up and down and the
  // table is dropped and re-listed while the readers run.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 100; ++i) {
        SmiSession session;
        if (lookup(2) != handle_of(3)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(g_inits, 1);
  // Equal init and shut-down counts, no unbalanced call, and the library down at the end show the
  // sessions paired their library calls.
  EXPECT_EQ(g_inits, g_shutdowns);
  EXPECT_EQ(g_unbalanced_calls, 0) << "the library was initialised twice or shut down while down";
  EXPECT_FALSE(g_library_up);
}

// ---- group settings without entities ----

using jov::kiv::JOB_FIELD_ID;

TEST(GroupSettings, SystemFieldGroupIsThereButNotListed) {
  // The all-ids calls list no group although the system field group exists, so a fresh instance
  // reports a count of 0 for both.
  KivGroupSettingsImpl groups(std::make_shared<KivPartitionImpl>());
  kiv_gpu_group_t gpu_ids[64];
  kiv_field_grp_t field_ids[64];
  uint32_t count = 99;
  EXPECT_EQ(groups.kiv_group_get_all_ids(gpu_ids, &count), KIV_ST_OK);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(groups.kiv_group_field_get_all_ids(field_ids, &count), KIV_ST_OK);
  EXPECT_EQ(count, 0u);

  const kiv_field_t job_fields[] = {
      KIV_FI_GPU_MEMORY_USAGE,        KIV_FI_POWER_USAGE,
      KIV_FI_GPU_CLOCK,               KIV_FI_GPU_UTIL,
      KIV_FI_PCIE_TX,                 KIV_FI_PCIE_RX,
      KIV_FI_PCIE_BANDWIDTH,          KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY,
      KIV_FI_PCIE_NAK_RCVD_COUNT_ACC, KIV_FI_PCIE_NAK_SENT_COUNT_ACC,
      KIV_FI_MEM_CLOCK,               KIV_FI_GPU_TEMP,
  };
  kiv_field_group_info_t info;
  ASSERT_EQ(groups.kiv_group_field_get_info(JOB_FIELD_ID, &info), KIV_ST_OK);
  EXPECT_STREQ(info.group_name, "JobStatsFields");
  // The system group holds 12 fields, in the order given above.
  ASSERT_EQ(info.count, 12u);
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(info.field_ids[i], job_fields[i]) << i;

  // The system group cannot be destroyed and is still readable afterwards, but adding a field to
  // it is allowed.
  EXPECT_EQ(groups.kiv_group_field_destroy(JOB_FIELD_ID), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_field_get_info(JOB_FIELD_ID, &info), KIV_ST_OK);
  EXPECT_EQ(groups.kiv_group_field_add_field(JOB_FIELD_ID, KIV_FI_GPU_ENERGY), KIV_ST_OK);
}

TEST(GroupSettings, GpuGroupLimitAndIds) {
  KivGroupSettingsImpl groups(nullptr);
  kiv_gpu_group_t id = 0;
  // GPU group ids start at 1 and count up, and 64 groups is the limit.
  for (uint32_t i = 1; i <= 64; ++i) {
    ASSERT_EQ(groups.kiv_group_gpu_create("g", &id), KIV_ST_OK);
    ASSERT_EQ(id, i);
  }
  id = 0;
  // A refused create leaves the output id untouched.
  EXPECT_EQ(groups.kiv_group_gpu_create("g", &id), KIV_ST_MAX_LIMIT);
  EXPECT_EQ(id, 0u);
  kiv_gpu_group_t ids[64];
  uint32_t count = 0;
  EXPECT_EQ(groups.kiv_group_get_all_ids(ids, &count), KIV_ST_OK);
  ASSERT_EQ(count, 64u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[63], 64u);

  EXPECT_EQ(groups.kiv_group_gpu_destroy(5), KIV_ST_OK);
  EXPECT_EQ(groups.kiv_group_gpu_destroy(5), KIV_ST_GROUP_NOT_FOUND);
  // Destroying group 5 makes room for one more, but the new group gets id 65, not 5.
  EXPECT_EQ(groups.kiv_group_gpu_create("g", &id), KIV_ST_OK);
  EXPECT_EQ(id, 65u) << "an id is never handed out twice";
  kiv_group_info_t info;
  EXPECT_EQ(groups.kiv_group_gpu_get_info(5, &info), KIV_ST_GROUP_NOT_FOUND);
  EXPECT_EQ(groups.kiv_group_gpu_add(5, 0), KIV_ST_GROUP_NOT_FOUND);
}

TEST(GroupSettings, FieldGroupLimitsAndIds) {
  KivGroupSettingsImpl groups(nullptr);
  kiv_field_t fields[129];
  // 129 distinct field values, so only the size limit can refuse.
  for (uint32_t i = 0; i < 129; ++i) fields[i] = static_cast<kiv_field_t>(100 + i);
  kiv_field_grp_t id = 0;
  // 129 fields are over the limit of 128. A full group of 128 then refuses even one more field.
  EXPECT_EQ(groups.kiv_group_field_create(129, fields, "too many", &id), KIV_ST_MAX_LIMIT);
  ASSERT_EQ(groups.kiv_group_field_create(128, fields, "full", &id), KIV_ST_OK);
  EXPECT_EQ(id, 1u) << "user field groups start after the system group";
  const kiv_field_grp_t full = id;
  EXPECT_EQ(groups.kiv_group_field_add_field(full, fields[128]), KIV_ST_MAX_LIMIT);

  // Duplicates given at creation are kept, but adding a field the group already holds is refused.
  kiv_field_t twice[] = {KIV_FI_GPU_TEMP, KIV_FI_GPU_TEMP};
  ASSERT_EQ(groups.kiv_group_field_create(2, twice, "twice", &id), KIV_ST_OK);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(groups.kiv_group_field_add_field(id, KIV_FI_GPU_TEMP), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_field_add_field(id, KIV_FI_GPU_CLOCK), KIV_ST_OK);
  kiv_field_group_info_t info;
  ASSERT_EQ(groups.kiv_group_field_get_info(id, &info), KIV_ST_OK);
  ASSERT_EQ(info.count, 3u) << "duplicates given at creation stay";
  EXPECT_EQ(info.field_ids[2], KIV_FI_GPU_CLOCK);

  // With the groups of ids 1 and 2, empty groups 3 to 63 reach the limit of 63 user field groups,
  // so a 64th is refused.
  for (uint32_t i = 3; i <= 63; ++i) {
    ASSERT_EQ(groups.kiv_group_field_create(0, nullptr, "empty", &id), KIV_ST_OK);
    ASSERT_EQ(id, i);
  }
  EXPECT_EQ(groups.kiv_group_field_create(0, nullptr, "one too many", &id), KIV_ST_MAX_LIMIT);
  kiv_field_grp_t ids[64];
  uint32_t count = 0;
  EXPECT_EQ(groups.kiv_group_field_get_all_ids(ids, &count), KIV_ST_OK);
  ASSERT_EQ(count, 63u);
  EXPECT_EQ(ids[0], 1u);

  // Destroying group 1 makes room, and the next group takes id 64. The destroyed id then answers
  // not found to every call.
  EXPECT_EQ(groups.kiv_group_field_destroy(full), KIV_ST_OK);
  EXPECT_EQ(groups.kiv_group_field_destroy(full), KIV_ST_FLDGROUP_NOT_FOUND);
  EXPECT_EQ(groups.kiv_group_field_get_info(full, &info), KIV_ST_FLDGROUP_NOT_FOUND);
  EXPECT_EQ(groups.kiv_group_field_add_field(full, KIV_FI_GPU_TEMP), KIV_ST_FLDGROUP_NOT_FOUND);
  ASSERT_EQ(groups.kiv_group_field_create(0, nullptr, "after", &id), KIV_ST_OK);
  EXPECT_EQ(id, 64u) << "an id is never handed out twice";
}

TEST(GroupSettings, NamesAndNullArguments) {
  KivGroupSettingsImpl groups(nullptr);
  // 300 characters. Both kinds of group keep only the first 255.
  const std::string long_name(300, 'n');
  kiv_gpu_group_t group = 0;
  ASSERT_EQ(groups.kiv_group_gpu_create(long_name.c_str(), &group), KIV_ST_OK);
  kiv_group_info_t info;
  ASSERT_EQ(groups.kiv_group_gpu_get_info(group, &info), KIV_ST_OK);
  EXPECT_EQ(std::string(info.group_name), long_name.substr(0, 255));
  kiv_field_grp_t field_group = 0;
  ASSERT_EQ(groups.kiv_group_field_create(0, nullptr, long_name.c_str(), &field_group), KIV_ST_OK);
  kiv_field_group_info_t field_info;
  ASSERT_EQ(groups.kiv_group_field_get_info(field_group, &field_info), KIV_ST_OK);
  EXPECT_EQ(std::string(field_info.group_name), long_name.substr(0, 255));

  kiv_gpu_group_t ids[64];
  uint32_t count = 0;
  // Each call with a null argument is refused as a bad parameter, and so is a non-zero field count
  // with no field array.
  EXPECT_EQ(groups.kiv_group_gpu_create("g", nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_gpu_get_info(group, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_get_all_ids(ids, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_get_all_ids(nullptr, &count), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_field_create(1, nullptr, "f", &field_group), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_field_create(0, nullptr, "f", nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_field_get_info(field_group, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_field_get_all_ids(ids, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(groups.kiv_group_field_get_all_ids(nullptr, &count), KIV_ST_BAD_PARAMETER);
  // Nothing of the refused calls was created.
  EXPECT_EQ(groups.kiv_group_get_all_ids(ids, &count), KIV_ST_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(groups.kiv_group_field_get_all_ids(ids, &count), KIV_ST_OK);
  EXPECT_EQ(count, 1u);
}

// ---- derived readings ----

TEST(DerivedReadings, PendingBadPages) {
  const jovsmi_retired_page_record_t records[] = {
      {0, 4096, JOVSMI_MEM_PAGE_STATUS_PENDING, 0},
      {0, 4096, JOVSMI_MEM_PAGE_STATUS_RESERVED, 0},
      {0, 4096, JOVSMI_MEM_PAGE_STATUS_PENDING, 0},
      {0, 4096, JOVSMI_MEM_PAGE_STATUS_PENDING, 0},
  };
  // A null record array counts as 0 whatever the count given.
  EXPECT_EQ(jov::kiv::count_pending_bad_pages(nullptr, 4), 0u);
  EXPECT_EQ(jov::kiv::count_pending_bad_pages(records, 0), 0u);
  // Only the first 3 records are read, and they hold two pending pages. The fourth, also pending,
  // would make 3.
  EXPECT_EQ(jov::kiv::count_pending_bad_pages(records, 3), 2u) << "records past the count read";
  EXPECT_EQ(jov::kiv::count_pending_bad_pages(records, 4), 3u);
}

TEST(DerivedReadings, MemoryActivityPercent) {
  constexpr uint64_t kAllOnes = ~uint64_t{0};
  // With 100000 time-stamp ticks per millisecond, the rate is the accumulator's growth per
  // millisecond. For example, 2000 over 50 ms gives 40.
  constexpr uint64_t kTicksPerMs = 100000;
  struct Row {
    const char* name;
    double instantaneous;
    bool have_prev;
    uint64_t prev_acc, prev_ts, cur_acc, cur_ts;
    double expected;
    bool have_rate;
  };
  // With a rate, the result is the larger of the reading and the rate, capped at 100. For example,
  // 10000 over 50 ms gives 200, capped to 100. A window longer than 60000 ms, a missing sample, an
  // all-ones value, equal time stamps or a falling accumulator gives no rate, and the reading is
  // returned unchanged.
  const Row rows[] = {
      {"rate above the reading", 10, true, 1000, 0, 3000, 50 * kTicksPerMs, 40, true},
      {"reading above the rate", 55, true, 1000, 0, 3000, 50 * kTicksPerMs, 55, true},
      {"rate capped at 100", 10, true, 0, 0, 10000, 50 * kTicksPerMs, 100, true},
      {"a window of exactly 60000 ms counts", 0, true, 0, 0, 600000, 60000 * kTicksPerMs, 10,
       true},
      {"a window past 60000 ms", 7, true, 0, 0, 600000, 60001 * kTicksPerMs, 7, false},
      {"no previous sample", 7, false, 0, 0, 3000, 50 * kTicksPerMs, 7, false},
      {"previous accumulator not available", 7, true, kAllOnes, 0, kAllOnes, 50 * kTicksPerMs, 7,
       false},
      {"current accumulator not available", 7, true, 0, 0, kAllOnes, 50 * kTicksPerMs, 7, false},
      {"current time stamp not available", 7, true, 0, 0, 100, kAllOnes, 7, false},
      {"equal time stamps", 7, true, 0, 5, 100, 5, 7, false},
      {"accumulator went back", 7, true, 100, 0, 50, 50 * kTicksPerMs, 7, false},
  };
  for (const Row& row : rows) {
    // Preset to the opposite of the expected flag, so the check fails unless the function writes
    // it.
    bool have_rate = !row.have_rate;
    EXPECT_DOUBLE_EQ(jov::kiv::derive_mem_activity_percent(row.instantaneous, row.have_prev,
                                                           row.prev_acc, row.prev_ts, row.cur_acc,
                                                           row.cur_ts, &have_rate),
                     row.expected)
        << row.name;
    EXPECT_EQ(have_rate, row.have_rate) << row.name;
  }
  // A null flag pointer is accepted, and the rate is still used.
  EXPECT_DOUBLE_EQ(
      jov::kiv::derive_mem_activity_percent(10, true, 1000, 0, 3000, 50 * kTicksPerMs, nullptr),
      40);
}

}  // namespace
