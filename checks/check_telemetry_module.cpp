// Checks of the telemetry module: reads reach a library in chunks of at most 8192 fields, in the
// order given; a field belongs to the first library that lists it; unserved fields come back as
// not-supported records; the field listing stops at 8192 identifiers; a library's failure is
// returned while every library is still called.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/KivTelemetry.h"
#include "kiv_lib/impl/KivTelemetryModule.h"

using jov::kiv::KivLogger;
using jov::kiv::KivTelemetry;
using jov::kiv::KivTelemetryModule;
using jov::kiv::KivTelemetryPtr;

namespace {

// Upper bound used twice: the most fields one read call may pass to a library, and the most
// identifiers the module's field listing may return.
constexpr uint32_t kChunk = 8192;
// Fill pattern for the listing's output buffer, so that any identifier written past the returned
// count shows up as a changed slot.
constexpr uint32_t kGuard = 0xa5a5a5a5;
// No library spec in these checks lists this identifier, so it is always unserved; having no name,
// it is expected in the log line as its number.
constexpr kiv_field_t kUnknownField = static_cast<kiv_field_t>(9999);

// The unsupported-field line is written at level 2, and the logger takes its level from the
// environment once, when it is first used.
const bool g_logs_level_2 = [] {
  // The third argument 1 replaces any level already set in the environment.
  setenv("KIV_LOG_LEVEL", "2", 1);
  // The result is kept rather than asserted, so a logger already fixed at another level fails only
  // the log check, not every test.
  return KivLogger::getLogger().should_log(2);
}();

// Library calls of a case, across its libraries, in the order made ("<name> read" and so on).
std::vector<std::string> g_calls;

// Lets specs and fields use made-up identifiers such as 100 that match no named field.
kiv_field_t field_no(uint32_t id) { return static_cast<kiv_field_t>(id); }

// What a library lists and how it answers.
struct LibrarySpec {
  // Prefixes every entry this library adds to g_calls, giving entries such as "A read".
  std::string name;
  uint32_t first;  // lists first, first + 1, ..., first + count - 1
  // Number of consecutive identifiers listed from first; also the count the listing reports.
  uint32_t count;
  kiv_status_t answer = KIV_ST_OK;        // of reads, watches and unwatches
  kiv_status_t query_answer = KIV_ST_OK;  // of the listing
};

// Records every call. A read delivers one good value per field, in one callback per call, with
// the field's GPU index as its value.
class RecordingLibrary : public KivTelemetry {
 public:
  // The spec is copied in and moved into a const member, so a library's answers cannot change
  // after it is built.
  explicit RecordingLibrary(LibrarySpec spec) : spec_(std::move(spec)) {}

  // Counts every listing, including the one calls_of assumes the module makes when constructed.
  // The ids are written before query_answer is returned, so a failing library still fills the
  // buffer and the module has to drop them.
  kiv_status_t kiv_telemetry_fields_query(uint32_t* field_ids, uint32_t* field_count) override {
    ++queries;
    for (uint32_t i = 0; i < spec_.count; ++i) field_ids[i] = spec_.first + i;
    *field_count = spec_.count;
    return spec_.query_answer;
  }

  // Logs the call, keeps the fields exactly as passed, then answers all of them in one callback
  // with the caller's user_data. The callback is made even when answer is a failure, so the module
  // cannot rely on failures arriving without values.
  kiv_status_t kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields, uint32_t fields_count,
                                              kiv_field_value_f callback,
                                              void* user_data) override {
    g_calls.push_back(spec_.name + " read");
    reads.emplace_back(fields, fields + fields_count);
    // The values live only for this call, which is why record copies them out.
    std::vector<kiv_gpu_field_value_t> values(fields_count);
    for (uint32_t i = 0; i < fields_count; ++i) {
      // Zeroing leaves status 0, the good value, and clears every other byte of the record.
      std::memset(&values[i], 0, sizeof(values[i]));
      values[i].gpu_index = fields[i].gpu_index;
      values[i].field_value.field_id = fields[i].field_id;
      // Using the GPU index as the value lets a report be traced back to the field it answers.
      values[i].field_value.value.l_int = fields[i].gpu_index;
    }
    // The callback's return is ignored; only spec_.answer reaches the module.
    callback(values.data(), fields_count, user_data);
    return spec_.answer;
  }

  // Like the read, logs and keeps the fields as passed, so tests can check both routing and
  // chunking.
  kiv_status_t kiv_telemetry_fields_watch(kiv_gpu_field_t* fields,
                                          uint32_t fields_count) override {
    g_calls.push_back(spec_.name + " watch");
    watches.emplace_back(fields, fields + fields_count);
    return spec_.answer;
  }

  kiv_status_t kiv_telemetry_fields_unwatch(kiv_gpu_field_t* fields,
                                            uint32_t fields_count) override {
    g_calls.push_back(spec_.name + " unwatch");
    unwatches.emplace_back(fields, fields + fields_count);
    return spec_.answer;
  }

  using Calls = std::vector<std::vector<kiv_gpu_field_t>>;
  // One listing per call to kiv_telemetry_fields_query; the vectors below hold one entry per call,
  // with its fields in order.
  int queries = 0;
  Calls reads;
  Calls watches;
  Calls unwatches;

 private:
  const LibrarySpec spec_;
};

using Library = std::shared_ptr<RecordingLibrary>;

// One library per spec, in spec order. The vector keeps shared ownership, so tests can still
// inspect the libraries while the module holds them.
std::vector<Library> make_libraries(const std::vector<LibrarySpec>& specs) {
  std::vector<Library> libraries;
  for (const LibrarySpec& spec : specs) libraries.push_back(std::make_shared<RecordingLibrary>(spec));
  return libraries;
}

// Same order as the vector; the module's list order decides which library serves a shared field
// and the order of the calls.
std::list<KivTelemetryPtr> as_list(const std::vector<Library>& libraries) {
  return std::list<KivTelemetryPtr>(libraries.begin(), libraries.end());
}

// What one callback delivered.
struct Report {
  // Tells a callback with a null array apart from one that delivered zero values.
  bool values_were_null;
  std::vector<kiv_gpu_field_value_t> values;
};
using Reports = std::vector<Report>;

// The callback of every read in these checks. It copies the values because the library's array is
// gone once the call returns, and it appends one Report per call.
kiv_status_t record(kiv_gpu_field_value_t* values, uint32_t count, void* user_data) {
  Report report;
  report.values_were_null = values == nullptr;
  if (values != nullptr) report.values.assign(values, values + count);
  static_cast<Reports*>(user_data)->push_back(report);
  return KIV_ST_OK;
}

// n fields of one field identifier, on GPUs 0 to n - 1.
std::vector<kiv_gpu_field_t> watch(uint32_t n, kiv_field_t field) {
  // Field i is on GPU i, so the GPU index doubles as the field's position in the input.
  std::vector<kiv_gpu_field_t> fields(n);
  for (uint32_t i = 0; i < n; ++i) fields[i] = {i, field};
  return fields;
}

// Identifiers only, in call order, for comparing routing without the GPU indexes.
std::vector<uint32_t> field_ids_of(const std::vector<kiv_gpu_field_t>& fields) {
  std::vector<uint32_t> ids;
  for (const kiv_gpu_field_t& f : fields) ids.push_back(f.field_id);
  return ids;
}

// Sizes of the calls in order; for reads, that is the chunk pattern.
std::vector<size_t> sizes_of(const RecordingLibrary::Calls& calls) {
  std::vector<size_t> sizes;
  for (const auto& call : calls) sizes.push_back(call.size());
  return sizes;
}

// The library's calls joined together.
std::vector<kiv_gpu_field_t> joined(const RecordingLibrary::Calls& calls) {
  // Concatenation of all calls, which must equal the input when the fields were split but not
  // reordered.
  std::vector<kiv_gpu_field_t> all;
  for (const auto& call : calls) all.insert(all.end(), call.begin(), call.end());
  return all;
}

// Compares both members field by field, in order.
bool same_fields(const std::vector<kiv_gpu_field_t>& a, const std::vector<kiv_gpu_field_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].gpu_index != b[i].gpu_index || a[i].field_id != b[i].field_id) return false;
  }
  return true;
}

// A not-supported record as the module must build it: GPU, field and status, nothing else.
void expect_not_supported(const kiv_gpu_field_value_t& record, uint32_t gpu, kiv_field_t field) {
  // Sized to the whole value union, so memcmp checks every byte and not just l_int.
  static const char kZeros[sizeof(kiv_field_value_data)] = {};
  EXPECT_EQ(record.gpu_index, gpu);
  EXPECT_EQ(record.field_value.field_id, field);
  EXPECT_EQ(record.field_value.status, static_cast<int32_t>(KIV_ST_NOT_SUPPORTED));
  EXPECT_EQ(record.field_value.ts, 0u);
  EXPECT_EQ(record.field_value.type, INTEGER);
  EXPECT_EQ(std::memcmp(&record.field_value.value, kZeros, sizeof(kZeros)), 0)
      << "value of the not-supported record of field " << field << " is not all zero";
}

class TelemetryModuleTest : public ::testing::Test {
 protected:
  // g_calls is global and shared across tests, so each test starts with it empty.
  void SetUp() override { g_calls.clear(); }
};

// ---- chunks -----------------------------------------------------------------------------------

struct ChunkRow {
  uint32_t fields;
  // Expected sizes of the successive read calls, in order.
  std::vector<size_t> chunks;
};

TEST_F(TelemetryModuleTest, ReadsReachALibraryInChunksOfAtMost8192InTheOrderGiven) {
  // The boundaries: 8192 fields still make one call. 8193 makes 8192 then 1. 16385 makes 8192,
  // 8192, 1.
  const ChunkRow rows[] = {
      {1, {1}},
      {kChunk, {kChunk}},
      {kChunk + 1, {kChunk, 1}},
      {2 * kChunk + 1, {kChunk, kChunk, 1}},
  };
  for (const ChunkRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.fields) + " fields");
    // A fresh library per row, listing only KIV_FI_GPU_CLOCK, so every field is served and the
    // records start empty.
    std::vector<Library> libs = make_libraries({{"A", KIV_FI_GPU_CLOCK, 1}});
    KivTelemetryModule module(as_list(libs));
    std::vector<kiv_gpu_field_t> fields = watch(row.fields, KIV_FI_GPU_CLOCK);
    Reports reports;

    ASSERT_EQ(module.kiv_telemetry_fields_value_get(fields.data(), row.fields, record, &reports),
              KIV_ST_OK);
    EXPECT_EQ(sizes_of(libs[0]->reads), row.chunks);
    EXPECT_TRUE(same_fields(joined(libs[0]->reads), fields)) << "fields out of order";
    // The library's own callbacks, with the caller's user_data; none from the module.
    ASSERT_EQ(reports.size(), row.chunks.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].values.size(), row.chunks[i]);
    }

    // Watches and unwatches are not chunked.
    EXPECT_EQ(module.kiv_telemetry_fields_watch(fields.data(), row.fields), KIV_ST_OK);
    EXPECT_EQ(module.kiv_telemetry_fields_unwatch(fields.data(), row.fields), KIV_ST_OK);
    // Even 16385 fields reach the library in a single watch and a single unwatch call.
    EXPECT_EQ(sizes_of(libs[0]->watches), std::vector<size_t>{row.fields});
    EXPECT_EQ(sizes_of(libs[0]->unwatches), std::vector<size_t>{row.fields});
    EXPECT_TRUE(same_fields(joined(libs[0]->watches), fields));
  }
}

// ---- unserved fields --------------------------------------------------------------------------

TEST_F(TelemetryModuleTest, UnservedFieldsComeBackInOneCallbackAfterTheLibraryCalls) {
  std::vector<Library> libs = make_libraries({{"A", KIV_FI_GPU_CLOCK, 1}});
  KivTelemetryModule module(as_list(libs));
  // GPUs 0 and 1 are served by A; the MEM_CLOCK field and the unknown field are not, and they sit
  // between and after the served ones.
  std::vector<kiv_gpu_field_t> fields = {
      {0, KIV_FI_GPU_CLOCK}, {3, KIV_FI_MEM_CLOCK}, {1, KIV_FI_GPU_CLOCK}, {5, kUnknownField}};
  Reports reports;

  ASSERT_EQ(module.kiv_telemetry_fields_value_get(fields.data(), 4, record, &reports), KIV_ST_OK);
  ASSERT_EQ(libs[0]->reads.size(), 1u);
  // Only the served fields reach A, in their input order, in one call.
  EXPECT_TRUE(same_fields(libs[0]->reads[0], {{0, KIV_FI_GPU_CLOCK}, {1, KIV_FI_GPU_CLOCK}}));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].values.size(), 2u) << "the library's values come first";
  ASSERT_FALSE(reports[1].values_were_null);
  ASSERT_EQ(reports[1].values.size(), 2u);
  // The module's one callback holds both unserved records, in input order.
  expect_not_supported(reports[1].values[0], 3, KIV_FI_MEM_CLOCK);
  expect_not_supported(reports[1].values[1], 5, kUnknownField);

  // Watches leave them out without a report.
  EXPECT_EQ(module.kiv_telemetry_fields_watch(fields.data(), 4), KIV_ST_OK);
  ASSERT_EQ(libs[0]->watches.size(), 1u);
  EXPECT_EQ(libs[0]->watches[0].size(), 2u);
}

TEST_F(TelemetryModuleTest, NoCallbackFromTheModuleWhenEveryFieldIsServed) {
  std::vector<Library> libs = make_libraries({{"A", KIV_FI_GPU_CLOCK, 1}});
  KivTelemetryModule module(as_list(libs));
  std::vector<kiv_gpu_field_t> fields = watch(2, KIV_FI_GPU_CLOCK);
  Reports reports;

  ASSERT_EQ(module.kiv_telemetry_fields_value_get(fields.data(), 2, record, &reports), KIV_ST_OK);
  // No callback from the module at all, not even an empty one.
  ASSERT_EQ(reports.size(), 1u) << "only the library's own callback";
  for (const kiv_gpu_field_value_t& value : reports[0].values) {
    // Status 0 comes from the library's zeroed records.
    EXPECT_EQ(value.field_value.status, 0) << "GPU " << value.gpu_index;
  }
}

TEST_F(TelemetryModuleTest, ZeroFieldsCallNothing) {
  std::vector<Library> libs = make_libraries({{"A", KIV_FI_GPU_CLOCK, 1}});
  KivTelemetryModule module(as_list(libs));
  // A one-element array, so the pointer is not null and a zero count is not refused as a bad
  // parameter.
  kiv_gpu_field_t none[1] = {{0, KIV_FI_GPU_CLOCK}};
  Reports reports;

  EXPECT_EQ(module.kiv_telemetry_fields_value_get(none, 0, record, &reports), KIV_ST_OK);
  EXPECT_EQ(module.kiv_telemetry_fields_watch(none, 0), KIV_ST_OK);
  EXPECT_EQ(module.kiv_telemetry_fields_unwatch(none, 0), KIV_ST_OK);
  // With zero fields no library is called for any of the three operations, and no callback is
  // made.
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(TelemetryModuleTest, UnsupportedFieldLineNamesTheFieldOrGivesItsNumber) {
  // The unsupported line is logged at level 2, so without that level the output check means
  // nothing.
  ASSERT_TRUE(g_logs_level_2);
  std::vector<Library> libs = make_libraries({{"A", KIV_FI_GPU_CLOCK, 1}});
  KivTelemetryModule module(as_list(libs));
  std::vector<kiv_gpu_field_t> fields = {{0, KIV_FI_MEM_CLOCK}, {0, kUnknownField}};
  Reports reports;

  ::testing::internal::CaptureStdout();
  // The status is not checked here; only what was printed is.
  module.kiv_telemetry_fields_value_get(fields.data(), 2, record, &reports);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A field with a name is printed by its name; the unknown one falls back to its decimal number.
  EXPECT_NE(out.find("Unsupported field KIV_FI_MEM_CLOCK\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unsupported field 9999\n"), std::string::npos) << out;
}

// ---- which library serves a field -------------------------------------------------------------

TEST_F(TelemetryModuleTest, AFieldListedTwiceGoesToTheFirstLibraryInListOrder) {
  // A lists 100 and 101, B lists 101 and 102; each order of the two in the list.
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A first" : "B first");
    // SetUp runs once per test, so each pass of the loop has to clear the shared call log itself.
    g_calls.clear();
    std::vector<Library> libs = make_libraries({{"A", 100, 2}, {"B", 101, 2}});
    const Library& a = libs[0];
    const Library& b = libs[1];
    KivTelemetryModule module(a_first ? std::list<KivTelemetryPtr>{a, b}
                                      : std::list<KivTelemetryPtr>{b, a});
    // 100 is listed only by A, 101 by both, 102 only by B. With A first, A gets 100 and 101; with
    // B first, A gets only 100.
    std::vector<kiv_gpu_field_t> fields = {{0, field_no(100)}, {0, field_no(101)}, {0, field_no(102)}};
    Reports reports;

    ASSERT_EQ(module.kiv_telemetry_fields_value_get(fields.data(), 3, record, &reports), KIV_ST_OK);
    ASSERT_EQ(module.kiv_telemetry_fields_watch(fields.data(), 3), KIV_ST_OK);
    ASSERT_EQ(module.kiv_telemetry_fields_unwatch(fields.data(), 3), KIV_ST_OK);
    const std::vector<uint32_t> to_a = a_first ? std::vector<uint32_t>{100, 101}
                                               : std::vector<uint32_t>{100};
    const std::vector<uint32_t> to_b = a_first ? std::vector<uint32_t>{102}
                                               : std::vector<uint32_t>{101, 102};
    // Every operation makes exactly one call per library, with the same routing.
    for (const RecordingLibrary::Calls* calls : {&a->reads, &a->watches, &a->unwatches}) {
      ASSERT_EQ(calls->size(), 1u);
      EXPECT_EQ(field_ids_of((*calls)[0]), to_a);
    }
    for (const RecordingLibrary::Calls* calls : {&b->reads, &b->watches, &b->unwatches}) {
      ASSERT_EQ(calls->size(), 1u);
      EXPECT_EQ(field_ids_of((*calls)[0]), to_b);
    }
  }
}

TEST_F(TelemetryModuleTest, ALibraryWhoseQueryFailsServesNothing) {
  std::vector<Library> libs = make_libraries(
      {{"A", KIV_FI_GPU_CLOCK, 1, KIV_ST_OK, KIV_ST_SMI_ERROR}, {"B", KIV_FI_MEM_CLOCK, 1}});
  KivTelemetryModule module(as_list(libs));
  std::vector<kiv_gpu_field_t> fields = {{2, KIV_FI_GPU_CLOCK}, {2, KIV_FI_MEM_CLOCK}};
  Reports reports;

  ASSERT_EQ(module.kiv_telemetry_fields_value_get(fields.data(), 2, record, &reports), KIV_ST_OK);
  EXPECT_EQ(module.kiv_telemetry_fields_watch(fields.data(), 2), KIV_ST_OK);
  EXPECT_EQ(module.kiv_telemetry_fields_unwatch(fields.data(), 2), KIV_ST_OK);
  // A is never called; its field is treated as unserved.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"B read", "B watch", "B unwatch"}));
  // B's own callback, then the module's single not-supported record for GPU_CLOCK on GPU 2.
  ASSERT_EQ(reports.size(), 2u);
  ASSERT_EQ(reports[1].values.size(), 1u);
  expect_not_supported(reports[1].values[0], 2, KIV_FI_GPU_CLOCK);
}

TEST_F(TelemetryModuleTest, LibrariesAreCalledInListOrder) {
  // Created A, B, C but listed C, A, B: the order of the calls must not follow the objects.
  std::vector<Library> libs = make_libraries({{"A", 100, 1}, {"B", 200, 1}, {"C", 300, 1}});
  // Creation order A, B, C against list order C, A, B; only the list order may show in the calls.
  KivTelemetryModule module(std::list<KivTelemetryPtr>{libs[2], libs[0], libs[1]});
  std::vector<kiv_gpu_field_t> fields = {{0, field_no(100)}, {0, field_no(200)}, {0, field_no(300)}};
  Reports reports;

  module.kiv_telemetry_fields_value_get(fields.data(), 3, record, &reports);
  module.kiv_telemetry_fields_watch(fields.data(), 3);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"C read", "A read", "B read", "C watch",
                                                "A watch", "B watch"}));
}

TEST_F(TelemetryModuleTest, ALibraryListedTwiceGetsItsFieldsOnce) {
  std::vector<Library> libs = make_libraries({{"A", 100, 1}});
  // The same object appears twice in the list; it must be called once per operation, with all
  // three fields.
  KivTelemetryModule module(std::list<KivTelemetryPtr>{libs[0], libs[0]});
  std::vector<kiv_gpu_field_t> fields = watch(3, field_no(100));
  Reports reports;

  module.kiv_telemetry_fields_value_get(fields.data(), 3, record, &reports);
  module.kiv_telemetry_fields_watch(fields.data(), 3);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"A read", "A watch"}));
}

TEST_F(TelemetryModuleTest, ANullLibraryInTheListIsLeftOut) {
  std::vector<Library> libs = make_libraries({{"A", 100, 1}});
  // Null entries before and after the real library must neither be called nor stop the others.
  KivTelemetryModule module(std::list<KivTelemetryPtr>{nullptr, libs[0], nullptr});
  std::vector<kiv_gpu_field_t> fields = watch(1, field_no(100));
  // Room for the most identifiers the listing may return.
  std::vector<uint32_t> ids(kChunk);
  uint32_t count = 0;
  Reports reports;

  EXPECT_EQ(module.kiv_telemetry_fields_query(ids.data(), &count), KIV_ST_OK);
  // Only A's one identifier is listed.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(module.kiv_telemetry_fields_value_get(fields.data(), 1, record, &reports), KIV_ST_OK);
  EXPECT_EQ(module.kiv_telemetry_fields_watch(fields.data(), 1), KIV_ST_OK);
  EXPECT_EQ(module.kiv_telemetry_fields_unwatch(fields.data(), 1), KIV_ST_OK);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"A read", "A watch", "A unwatch"}));
}

// ---- the field listing ------------------------------------------------------------------------

std::vector<uint32_t> range(uint32_t first, uint32_t count) {
  // Consecutive identifiers first to first + count - 1.
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) ids.push_back(first + i);
  return ids;
}

// a is taken by value so it can be extended and returned.
std::vector<uint32_t> concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct QueryRow {
  const char* name;
  std::vector<LibrarySpec> libs;
  kiv_status_t status;
  std::vector<uint32_t> ids;
};

TEST_F(TelemetryModuleTest, QueryListsEveryLibrarysFieldsUpTo8192) {
  // "past 8192": 5000 + 5000 = 10000 identifiers, so only the first 3192 of B fit and the status
  // is KIV_ST_MAX_LIMIT. "exactly 8192": 8000 + 192 fits, so the status is OK. In the last row, A
  // alone fills all 8192 slots and B's identifier is dropped.
  const QueryRow rows[] = {
      {"every library in list order", {{"A", 4000, 3}, {"B", 5000, 2}}, KIV_ST_OK,
       {4000, 4001, 4002, 5000, 5001}},
      {"a field of two libraries is listed twice", {{"A", 1, 2}, {"B", 2, 2}}, KIV_ST_OK,
       {1, 2, 2, 3}},
      {"a failing library is left out",
       {{"A", 1, 3, KIV_ST_OK, KIV_ST_NOT_SUPPORTED}, {"B", 10, 2}}, KIV_ST_OK, {10, 11}},
      {"exactly 8192", {{"A", 1, 8000}, {"B", 9000, 192}}, KIV_ST_OK,
       concat(range(1, 8000), range(9000, 192))},
      {"past 8192", {{"A", 1, 5000}, {"B", 6000, 5000}}, KIV_ST_MAX_LIMIT,
       concat(range(1, 5000), range(6000, kChunk - 5000))},
      {"past 8192 with a library after the full one", {{"A", 1, kChunk}, {"B", 20000, 1}},
       KIV_ST_MAX_LIMIT, range(1, kChunk)},
  };
  for (const QueryRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Library> libs = make_libraries(row.libs);
    KivTelemetryModule module(as_list(libs));
    // Twice the limit, so a write past 8192 lands in memory the loop below checks.
    std::vector<uint32_t> out(2 * kChunk, kGuard);
    // A nonzero start shows that the module sets the count itself.
    uint32_t count = 12345;

    EXPECT_EQ(module.kiv_telemetry_fields_query(out.data(), &count), row.status);
    ASSERT_EQ(count, row.ids.size());
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + count), row.ids);
    // Every slot past the count must still hold the guard pattern.
    for (size_t i = count; i < out.size(); ++i) {
      ASSERT_EQ(out[i], kGuard) << "a field ID was written at index " << i;
    }
  }
}

// ---- failures ---------------------------------------------------------------------------------

enum class Op { kRead, kWatch, kUnwatch, kQuery };

struct FailureRow {
  const char* name;
  std::vector<LibrarySpec> libs;
  Op op;
  bool null_array;      // fields, or the listing's field_ids
  bool null_other;      // the read's callback, or the listing's count
  // With 2 * kChunk + 1 copies, the read is split into three chunks.
  uint32_t copies;      // each library's first field on GPUs 0 to copies - 1
  bool with_unserved;   // and one field that no library serves
  kiv_status_t status;
  std::vector<size_t> calls;  // of the operation, per library (a listing: after construction)
};

// Maps an operation to the calls the library saw. For a listing it subtracts the one listing made
// at construction, which FailureRow's counts leave out.
size_t calls_of(const RecordingLibrary& library, Op op) {
  switch (op) {
    case Op::kRead: return library.reads.size();
    case Op::kWatch: return library.watches.size();
    case Op::kUnwatch: return library.unwatches.size();
    case Op::kQuery: return static_cast<size_t>(library.queries - 1);
  }
  // Reached only with a value outside the enum.
  return 0;
}

TEST_F(TelemetryModuleTest, FailuresAreReturnedAndNullArgumentsRefused) {
  // Each spec lists a different single identifier, so each library serves only its own fields.
  const LibrarySpec ok = {"ok", 5000, 1};
  const LibrarySpec unsupported = {"unsupported", 4000, 1, KIV_ST_NOT_SUPPORTED};
  const LibrarySpec unknown = {"unknown", 6000, 1, KIV_ST_UNKNOWN_ERROR};
  // A null argument is refused before any library is called. A failing library's status is
  // returned while the others are still called. With two failures, the one earlier in the list
  // wins. A failing first chunk does not stop the other two.
  const FailureRow rows[] = {
      {"read, null fields", {ok}, Op::kRead, true, false, 1, false, KIV_ST_BAD_PARAMETER, {0}},
      {"watch, null fields", {ok}, Op::kWatch, true, false, 1, false, KIV_ST_BAD_PARAMETER, {0}},
      {"unwatch, null fields", {ok}, Op::kUnwatch, true, false, 1, false, KIV_ST_BAD_PARAMETER,
       {0}},
      {"read, null callback", {ok}, Op::kRead, false, true, 1, false, KIV_ST_BAD_PARAMETER, {0}},
      {"read, null callback and an unserved field", {ok}, Op::kRead, false, true, 1, true,
       KIV_ST_BAD_PARAMETER, {0}},
      {"listing, null field_ids", {ok}, Op::kQuery, true, false, 0, false, KIV_ST_BAD_PARAMETER,
       {0}},
      {"listing, null count", {ok}, Op::kQuery, false, true, 0, false, KIV_ST_BAD_PARAMETER, {0}},
      {"read, one library failing", {unsupported, ok}, Op::kRead, false, false, 1, false,
       KIV_ST_NOT_SUPPORTED, {1, 1}},
      {"watch, one library failing", {unsupported, ok}, Op::kWatch, false, false, 1, false,
       KIV_ST_NOT_SUPPORTED, {1, 1}},
      {"unwatch, one library failing", {unsupported, ok}, Op::kUnwatch, false, false, 1, false,
       KIV_ST_NOT_SUPPORTED, {1, 1}},
      {"read, a failure after a success", {ok, unknown}, Op::kRead, false, false, 1, true,
       KIV_ST_UNKNOWN_ERROR, {1, 1}},
      {"read, two failing: the first in list order", {unknown, unsupported}, Op::kRead, false,
       false, 1, false, KIV_ST_UNKNOWN_ERROR, {1, 1}},
      {"watch, two failing: the first in list order", {unsupported, unknown}, Op::kWatch, false,
       false, 1, false, KIV_ST_NOT_SUPPORTED, {1, 1}},
      {"unwatch, two failing: the first in list order", {unknown, unsupported}, Op::kUnwatch,
       false, false, 1, false, KIV_ST_UNKNOWN_ERROR, {1, 1}},
      {"read, every chunk after a failing one", {unsupported}, Op::kRead, false, false,
       2 * kChunk + 1, false, KIV_ST_NOT_SUPPORTED, {3}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Library> libs = make_libraries(row.libs);
    KivTelemetryModule module(as_list(libs));
    std::vector<kiv_gpu_field_t> fields;
    // Fields grouped by library in list order, each on GPUs 0 to copies - 1.
    for (const LibrarySpec& spec : row.libs) {
      for (uint32_t i = 0; i < row.copies; ++i) fields.push_back({i, field_no(spec.first)});
    }
    if (row.with_unserved) fields.push_back({0, kUnknownField});
    // Only the pointer is replaced by null; the count stays the real one.
    kiv_gpu_field_t* array = row.null_array ? nullptr : fields.data();
    const uint32_t n = static_cast<uint32_t>(fields.size());
    std::vector<uint32_t> ids(kChunk);
    uint32_t count = 0;
    Reports reports;

    kiv_status_t status = KIV_ST_OK;
    switch (row.op) {
      case Op::kRead:
        status = module.kiv_telemetry_fields_value_get(array, n, row.null_other ? nullptr : record,
                                                       &reports);
        break;
      case Op::kWatch: status = module.kiv_telemetry_fields_watch(array, n); break;
      case Op::kUnwatch: status = module.kiv_telemetry_fields_unwatch(array, n); break;
      case Op::kQuery:
        // For the listing, null_array nulls the ids buffer and null_other nulls the count.
        status = module.kiv_telemetry_fields_query(row.null_array ? nullptr : ids.data(),
                                                   row.null_other ? nullptr : &count);
        break;
    }
    EXPECT_EQ(status, row.status);
    std::vector<size_t> calls;
    // Call counts in list order, matched against the row's expectation.
    for (const Library& library : libs) calls.push_back(calls_of(*library, row.op));
    EXPECT_EQ(calls, row.calls);
    // A refused call must not reach the caller's callback, even through the module's not-supported
    // records.
    if (row.status == KIV_ST_BAD_PARAMETER) {
      EXPECT_TRUE(reports.empty());
    }
  }
}

}  // namespace
