// Checks of the metric fetcher's readings and units: which socket power the single and the bulk
// fetch take, when they report it as not available, the units of each reading family, and the
// bulk fetch's handling of the caller's vector and of a failed metrics call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_lib/impl/KivMetricFetcherImpl.h"
#include "kiv_lib/impl/SmiUtils.h"

using jov::kiv::KivMetricFetcherImpl;
using jov::kiv::reset_flat_gpu_table;

namespace {

// The one fake GPU; its address is its processor handle. The power record is read only by the
// single fetch, the metrics record only by the bulk fetch.
struct FakeGpu {
  // Read by the single fetch through jovsmi_get_power_info. It is zeroed by SetUp, so a row sets
  // both socket power fields itself.
  jovsmi_power_info_t power_info;
  // Read by the bulk fetch through jovsmi_get_gpu_metrics_info, only while metrics_status is
  // success.
  jovsmi_gpu_metrics_t metrics;
};

// The other readings of the fake GPU, by the library's clock and sensor types.
struct FakeReadings {
  // Indexed directly by clock type. Sizing to DCLK1 + 1 gives every clock type up to DCLK1 its own
  // slot.
  jovsmi_frequencies_t freq[JOVSMI_CLK_TYPE_DCLK1 + 1];
  jovsmi_clk_info_t clk_info[JOVSMI_CLK_TYPE_DCLK1 + 1];
  // Indexed by sensor type up to VRAM. A value is used only while the same slot of temp_status is
  // success.
  int64_t temp[JOVSMI_TEMPERATURE_TYPE_VRAM + 1];
  jovsmi_status_t temp_status[JOVSMI_TEMPERATURE_TYPE_VRAM + 1];
  // Set to a failure to make every later metrics call fail. failed_bulk_fetch_scenario sets it
  // back to success.
  jovsmi_status_t metrics_status;
};

// Its address is the only processor handle, and the fakes cast the handle back to reach its
// records.
FakeGpu g_gpu;
// Only its address matters: it is the one socket handle.
int g_socket;
FakeReadings g_readings;
// Counts every metrics call, failed ones included. The checks compare it before and after a fetch.
std::atomic<int> g_metrics_calls(0);

// The 16-bit and 32-bit all-ones patterns. The single-fetch rows write both into the 32-bit power
// fields to show that either one is taken as not available.
constexpr uint32_t kU16NotAvailable = 0xFFFF;
constexpr uint32_t kU32NotAvailable = 0xFFFFFFFF;

}  // namespace

extern "C" {

// Reports exactly one socket. The handle is written only when the caller passes an array with room
// for at least one entry, so a first call with a null array or a count of zero only learns the
// count.
jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                          jovsmi_socket_handle* socket_handles) {
  // The handle is the address of g_socket; nothing reads through it.
  if (socket_handles != nullptr && *socket_count > 0) socket_handles[0] = &g_socket;
  *socket_count = 1;
  return JOVSMI_STATUS_SUCCESS;
}

// Follows the same count-then-fill pattern as the socket query, and hands out the address of g_gpu
// as the one processor handle whatever socket is asked about.
jovsmi_status_t jovsmi_get_processor_handles(jovsmi_socket_handle /*socket_handle*/,
                                             uint32_t* processor_count,
                                             jovsmi_processor_handle* processor_handles) {
  if (processor_handles != nullptr && *processor_count > 0) processor_handles[0] = &g_gpu;
  *processor_count = 1;
  return JOVSMI_STATUS_SUCCESS;
}

// Every handle is a GPU, so the fetcher never skips the one fake processor.
jovsmi_status_t jovsmi_get_processor_type(jovsmi_processor_handle /*processor_handle*/,
                                          jovsmi_processor_type_t* processor_type) {
  *processor_type = JOVSMI_PROCESSOR_TYPE_JOV_GPU;
  return JOVSMI_STATUS_SUCCESS;
}

// Copies the whole power record of the FakeGpu behind the handle and never fails. The single
// fetch's power rows therefore depend only on what the test writes into g_gpu.power_info.
jovsmi_status_t jovsmi_get_power_info(jovsmi_processor_handle processor_handle,
                                      jovsmi_power_info_t* info) {
  std::memcpy(info, &static_cast<FakeGpu*>(processor_handle)->power_info, sizeof(*info));
  return JOVSMI_STATUS_SUCCESS;
}

// The call is counted before the status check, so a failed call shows in g_metrics_calls as well.
// On failure the caller's record is left unwritten.
jovsmi_status_t jovsmi_get_gpu_metrics_info(jovsmi_processor_handle processor_handle,
                                            jovsmi_gpu_metrics_t* metrics) {
  // The counter is atomic because ConcurrentBulkFetchesAllSucceed reaches this fake from eight
  // threads at once.
  g_metrics_calls.fetch_add(1);
  // Any configured status other than success is handed back as it stands.
  // failed_bulk_fetch_scenario uses this to make the bulk path fail.
  if (g_readings.metrics_status != JOVSMI_STATUS_SUCCESS) return g_readings.metrics_status;
  std::memcpy(metrics, &static_cast<FakeGpu*>(processor_handle)->metrics, sizeof(*metrics));
  return JOVSMI_STATUS_SUCCESS;
}

// The handle is ignored: the reading comes only from the table slot of the asked clock type.
jovsmi_status_t jovsmi_get_clk_freq(jovsmi_processor_handle /*processor_handle*/,
                                    jovsmi_clk_type_t clk_type, jovsmi_frequencies_t* frequencies) {
  *frequencies = g_readings.freq[clk_type];
  return JOVSMI_STATUS_SUCCESS;
}

// Like the frequency fake, this answers from the slot of the clock type alone.
jovsmi_status_t jovsmi_get_clock_info(jovsmi_processor_handle /*processor_handle*/,
                                      jovsmi_clk_type_t clk_type, jovsmi_clk_info_t* info) {
  *info = g_readings.clk_info[clk_type];
  return JOVSMI_STATUS_SUCCESS;
}

// The metric argument is ignored, so every temperature metric of a sensor reads the same value.
jovsmi_status_t jovsmi_get_temp_metric(jovsmi_processor_handle /*processor_handle*/,
                                       jovsmi_temperature_type_t sensor_type,
                                       jovsmi_temperature_metric_t /*metric*/,
                                       int64_t* temperature) {
  // A sensor with a non-success status returns that status without writing the temperature. The
  // fallback rows of SingleFetchReadingEdges rely on this.
  if (g_readings.temp_status[sensor_type] != JOVSMI_STATUS_SUCCESS) {
    return g_readings.temp_status[sensor_type];
  }
  *temperature = g_readings.temp[sensor_type];
  return JOVSMI_STATUS_SUCCESS;
}

}  // extern "C"

namespace {

// Single and bulk fetches go through one KivMetricFetcherImpl, against the fake library calls
// defined above.
class PowerUsageTest : public ::testing::Test {
 protected:
  // Every case starts from zeroed fake records, a zero call count and a reset flat GPU table, so
  // nothing an earlier case set carries into this one.
  void SetUp() override {
    std::memset(&g_gpu, 0, sizeof(g_gpu));
    std::memset(&g_readings, 0, sizeof(g_readings));
    g_metrics_calls = 0;
    reset_flat_gpu_table();
  }

  // The single fetch of the power field, used by the power rows.
  kiv_status_t fetch(kiv_field_value* value) { return fetch(KIV_FI_POWER_USAGE, value); }

  kiv_status_t fetch(kiv_field_t field, kiv_field_value* value) {
    // The value is zeroed first. After this, a checked zero after a failed fetch means the fetcher
    // left the value alone or wrote zero, not that stale memory happened to match.
    std::memset(value, 0, sizeof(*value));
    return fetcher_.fetch_smi_field(0, field, value);
  }

  // Asks for the power field of GPU index 0 into an empty vector, so the returned size counts only
  // what the fetch appended. The status is checked with EXPECT, so a failure is recorded and the
  // results still come back for the row's own checks.
  std::vector<kiv_gpu_field_value_t> bulk_fetch() {
    kiv_gpu_field_t field = {0, KIV_FI_POWER_USAGE};
    std::vector<kiv_gpu_field_value_t> results;
    EXPECT_EQ(fetcher_.bulk_fetch_smi_fields(&field, 1, results), KIV_ST_OK);
    return results;
  }

  // One fetcher per case, since gtest builds a new fixture for each test.
  KivMetricFetcherImpl fetcher_;
};

// ---- single fetch: power record -------------------------------------------------------------

struct SinglePowerRow {
  const char* name;
  // Raw value written into the record's current socket power, in watts; the expected results scale
  // by a million.
  uint32_t current;
  uint32_t average;
  kiv_status_t status;
  int64_t microwatts;  // expected when status is KIV_ST_OK
};

// The single fetch prefers the average socket power and falls back to the current one when the
// average is either all-ones pattern. For example, current 260 and average 250 give 250 W, that is
// 250000000 µW. An average of 0 is a real reading. When neither is available, the fetch returns
// KIV_ST_SMI_ERROR with a non-success value status and a zero value.
TEST_F(PowerUsageTest, SingleFetchTakesAverageThenCurrentSocketPower) {
  const SinglePowerRow rows[] = {
      {"current without average", 140, kU32NotAvailable, KIV_ST_OK, 140000000},
      {"current without average, older library", 140, kU16NotAvailable, KIV_ST_OK, 140000000},
      {"average preferred", 260, 250, KIV_ST_OK, 250000000},
      {"average of 0 is a reading", 260, 0, KIV_ST_OK, 0},
      {"neither", kU32NotAvailable, kU32NotAvailable, KIV_ST_SMI_ERROR, 0},
      {"neither, older library", kU16NotAvailable, kU16NotAvailable, KIV_ST_SMI_ERROR, 0},
      {"mixed patterns", kU16NotAvailable, kU32NotAvailable, KIV_ST_SMI_ERROR, 0},
  };
  // g_gpu is not reset between rows, but each row writes both power fields, so no earlier row
  // leaks in.
  for (const SinglePowerRow& row : rows) {
    SCOPED_TRACE(row.name);
    g_gpu.power_info.current_socket_power = row.current;
    g_gpu.power_info.average_socket_power = row.average;
    kiv_field_value value;
    EXPECT_EQ(fetch(&value), row.status);
    // Field id and type are checked on failure too: the fetcher fills them whatever the outcome.
    EXPECT_EQ(value.field_id, KIV_FI_POWER_USAGE);
    EXPECT_EQ(value.type, INTEGER);
    if (row.status == KIV_ST_OK) {
      EXPECT_EQ(value.status, JOVSMI_STATUS_SUCCESS);
      EXPECT_EQ(value.value.l_int, row.microwatts);
    } else {
      EXPECT_NE(value.status, JOVSMI_STATUS_SUCCESS);
      EXPECT_EQ(value.value.l_int, 0) << "a not-available reading must not come back as a value";
    }
  }
}

// ---- bulk fetch: metrics record -------------------------------------------------------------

struct BulkPowerRow {
  const char* name;
  // 16-bit like the rows' 0xFFFF pattern, the only not-available value these rows feed to the
  // metrics record.
  uint16_t average;
  uint16_t current;
  // False when the bulk fetch must leave the field out entirely, rather than add an entry with an
  // error.
  bool reported;
  int64_t microwatts;
};

// Unlike the single fetch, the bulk fetch drops a reading of zero. It falls back to the current
// power only when the average is 0xFFFF. An average of 0 therefore drops the field even with a
// current of 260, and a fallback that finds a current of 0 drops it as well.
TEST_F(PowerUsageTest, BulkFetchTakesAverageFallsBackOnlyWhenNotAvailable) {
  const BulkPowerRow rows[] = {
      {"average", 250, 260, true, 250000000},
      {"current without average", 0xFFFF, 140, true, 140000000},
      {"neither", 0xFFFF, 0xFFFF, false, 0},
      {"both zero", 0, 0, false, 0},
      {"average zero does not fall back", 0, 260, false, 0},
      {"current zero after fallback", 0xFFFF, 0, false, 0},
  };
  for (const BulkPowerRow& row : rows) {
    SCOPED_TRACE(row.name);
    g_gpu.metrics.average_socket_power = row.average;
    g_gpu.metrics.current_socket_power = row.current;
    // A fresh vector per row, so an empty result means this row added nothing.
    const std::vector<kiv_gpu_field_value_t> results = bulk_fetch();
    if (!row.reported) {
      EXPECT_TRUE(results.empty());
      continue;
    }
    // ASSERT stops the case here, so the indexing below never runs on an empty vector.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].gpu_index, 0u);
    EXPECT_EQ(results[0].field_value.field_id, KIV_FI_POWER_USAGE);
    EXPECT_EQ(results[0].field_value.status, JOVSMI_STATUS_SUCCESS);
    EXPECT_EQ(results[0].field_value.type, INTEGER);
    EXPECT_EQ(results[0].field_value.value.l_int, row.microwatts);
  }
}

// ---- units of each reading family -----------------------------------------------------------

struct UnitRow {
  kiv_field_t field;
  int64_t expected;
};

// The single fetch takes its units from the reading's source. Frequency-table entries are already
// in hertz. Clock-info figures are megahertz, multiplied by a million. Temperatures are degrees,
// multiplied by a thousand. Socket power is watts, multiplied by a million.
TEST_F(PowerUsageTest, SingleFetchUnitsOfEachFamily) {
  // Distinct raw figures everywhere, so that reading the wrong member shows as well.
  g_readings.freq[JOVSMI_CLK_TYPE_GFX].num_supported = 3;
  // Index 1 picks 1700000000 Hz. A fetch reading entry 0 would give 500000000 and fail the row.
  g_readings.freq[JOVSMI_CLK_TYPE_GFX].current = 1;
  g_readings.freq[JOVSMI_CLK_TYPE_GFX].frequency[0] = 500000000;
  g_readings.freq[JOVSMI_CLK_TYPE_GFX].frequency[1] = 1700000000;
  g_readings.freq[JOVSMI_CLK_TYPE_MEM].num_supported = 1;
  g_readings.freq[JOVSMI_CLK_TYPE_MEM].frequency[0] = 900000000;
  // 1650 MHz would read as 1650000000. The GPU clock row expects 1700000000, so it shows the clock
  // comes from the frequency table, not from clock info.
  g_readings.clk_info[JOVSMI_CLK_TYPE_GFX].clk = 1650;
  g_readings.clk_info[JOVSMI_CLK_TYPE_GFX].min_clk = 500;
  g_readings.clk_info[JOVSMI_CLK_TYPE_GFX].max_clk = 2100;
  g_readings.clk_info[JOVSMI_CLK_TYPE_SOC].clk = 1200;
  g_readings.clk_info[JOVSMI_CLK_TYPE_VCLK0].clk = 800;
  g_readings.clk_info[JOVSMI_CLK_TYPE_DCLK0].clk = 700;
  g_readings.temp[JOVSMI_TEMPERATURE_TYPE_EDGE] = 30;
  g_readings.temp[JOVSMI_TEMPERATURE_TYPE_HOTSPOT] = 40;
  g_readings.temp[JOVSMI_TEMPERATURE_TYPE_VRAM] = 50;
  // An average of 100 W against a current of 90 W: the expected 100000000 shows the average was
  // taken.
  g_gpu.power_info.average_socket_power = 100;
  g_gpu.power_info.current_socket_power = 90;

  const UnitRow rows[] = {
      {KIV_FI_GPU_CLOCK, 1700000000},     // frequency table: hertz already
      {KIV_FI_MEM_CLOCK, 900000000},      // frequency table: hertz already
      {KIV_FI_GPU_CLOCK_MIN, 500000000},  // megahertz to hertz
      {KIV_FI_GPU_CLOCK_MAX, 2100000000},
      {KIV_FI_SOC_CLOCK, 1200000000},
      {KIV_FI_VCLK0, 800000000},
      {KIV_FI_DCLK0, 700000000},
      {KIV_FI_GPU_TEMP, 30000},  // degrees to millidegrees
      {KIV_FI_GPU_JUNCTION_TEMP, 40000},
      {KIV_FI_MEMORY_TEMP, 50000},
      {KIV_FI_POWER_USAGE, 100000000},  // watts to microwatts
  };
  // The field number is streamed into each message, since the rows carry no name for SCOPED_TRACE.
  for (const UnitRow& row : rows) {
    kiv_field_value value;
    EXPECT_EQ(fetch(row.field, &value), KIV_ST_OK) << "field " << row.field;
    EXPECT_EQ(value.status, JOVSMI_STATUS_SUCCESS) << "field " << row.field;
    EXPECT_EQ(value.value.l_int, row.expected) << "field " << row.field;
  }
}

// Seven fields are asked for. GPU_COUNT and JUNCTION_TEMP are not in the bulk set, so five come
// back, in request order. Utilisation stays as read (42), the graphics clock goes from megahertz
// to hertz (1500 becomes 1500000000), temperatures are multiplied by a thousand, and power by a
// million.
TEST_F(PowerUsageTest, BulkFetchUnitsOfEachFamilyInRequestOrder) {
  g_gpu.metrics.current_gfxclk = 1500;
  g_gpu.metrics.temperature_mem = 55;
  g_gpu.metrics.temperature_edge = 35;
  // Set, yet JUNCTION_TEMP is still not among the bulk results.
  g_gpu.metrics.temperature_hotspot = 45;
  g_gpu.metrics.average_socket_power = 120;
  g_gpu.metrics.average_gfx_activity = 42;

  kiv_gpu_field_t fields[] = {
      {0, KIV_FI_GPU_UTIL},     {0, KIV_FI_GPU_COUNT},  {0, KIV_FI_GPU_CLOCK},
      {0, KIV_FI_MEMORY_TEMP},  {0, KIV_FI_GPU_TEMP},   {0, KIV_FI_POWER_USAGE},
      {0, KIV_FI_GPU_JUNCTION_TEMP},
  };
  // Lists only the five kept fields, in the order of the request.
  const UnitRow expected[] = {
      {KIV_FI_GPU_UTIL, 42},           {KIV_FI_GPU_CLOCK, 1500000000},
      {KIV_FI_MEMORY_TEMP, 55000},     {KIV_FI_GPU_TEMP, 35000},
      {KIV_FI_POWER_USAGE, 120000000},
  };
  std::vector<kiv_gpu_field_value_t> results;
  ASSERT_EQ(fetcher_.bulk_fetch_smi_fields(fields, 7, results), KIV_ST_OK);
  ASSERT_EQ(results.size(), 5u) << "fields outside the bulk set are left out";
  // All seven fields are answered from a single metrics record.
  EXPECT_EQ(g_metrics_calls.load(), 1) << "one metrics call per GPU";
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].field_value.field_id, expected[i].field) << "result " << i;
    EXPECT_EQ(results[i].field_value.value.l_int, expected[i].expected) << "result " << i;
    // Every entry carries the time stamp of the first, so they are stamped once per call.
    EXPECT_EQ(results[i].field_value.ts, results[0].field_value.ts) << "one time stamp per call";
  }
}

// Every metrics member behind the requested fields is set to 0xFFFF, and each field is left out.
// The call still returns KIV_ST_OK with nothing appended.
TEST_F(PowerUsageTest, BulkFetchLeavesOutEveryUnavailableReading) {
  g_gpu.metrics.current_gfxclk = 0xFFFF;
  g_gpu.metrics.temperature_mem = 0xFFFF;
  g_gpu.metrics.temperature_edge = 0xFFFF;
  g_gpu.metrics.average_socket_power = 0xFFFF;
  g_gpu.metrics.current_socket_power = 0xFFFF;
  g_gpu.metrics.average_gfx_activity = 0xFFFF;
  kiv_gpu_field_t fields[] = {{0, KIV_FI_GPU_CLOCK}, {0, KIV_FI_MEMORY_TEMP},
                              {0, KIV_FI_GPU_TEMP},  {0, KIV_FI_POWER_USAGE},
                              {0, KIV_FI_GPU_UTIL}};
  std::vector<kiv_gpu_field_value_t> results;
  ASSERT_EQ(fetcher_.bulk_fetch_smi_fields(fields, 5, results), KIV_ST_OK);
  EXPECT_TRUE(results.empty());
}

// ---- not-available rules of the single fetch's clock and temperature readings ---------------

struct ReadingRow {
  const char* name;
  kiv_field_t field;
  // Runs after the loop has zeroed g_readings, so it writes only the fakes its case needs.
  std::function<void()> set_up;
  kiv_status_t status;
  // Compared with the value's own status as an integer.
  int32_t value_status;
  int64_t expected;  // when value_status is 0
};

// Edges of the single fetch. A frequency index is used only when it is below num_supported and no
// higher than 32. A clock of either all-ones pattern is not available, and so is a maximum clock
// of the 32-bit one. A failed edge sensor falls back to hotspot only when its status is
// NOT_SUPPORTED. A negative temperature keeps its sign when scaled.
TEST_F(PowerUsageTest, SingleFetchReadingEdges) {
  const ReadingRow rows[] = {
      {"current index equal to the table size", KIV_FI_GPU_CLOCK,
       [] {
         g_readings.freq[JOVSMI_CLK_TYPE_GFX].num_supported = 2;
         g_readings.freq[JOVSMI_CLK_TYPE_GFX].current = 2;
         // A value sits at the refused index, so a read of it would show as 1000000000 instead of
         // the expected zero.
         g_readings.freq[JOVSMI_CLK_TYPE_GFX].frequency[2] = 1000000000;
       },
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"last entry of a full table", KIV_FI_GPU_CLOCK,
       [] {
         // With 33 entries, index 32 is the last valid one and reads 2000000000.
         g_readings.freq[JOVSMI_CLK_TYPE_GFX].num_supported = 33;
         g_readings.freq[JOVSMI_CLK_TYPE_GFX].current = 32;
         g_readings.freq[JOVSMI_CLK_TYPE_GFX].frequency[32] = 2000000000;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 2000000000},
      {"current index past the table", KIV_FI_MEM_CLOCK,
       [] {
         // num_supported claims 40 entries, but index 33 is still refused.
         g_readings.freq[JOVSMI_CLK_TYPE_MEM].num_supported = 40;
         g_readings.freq[JOVSMI_CLK_TYPE_MEM].current = 33;
       },
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"16-bit clock pattern", KIV_FI_SOC_CLOCK,
       [] { g_readings.clk_info[JOVSMI_CLK_TYPE_SOC].clk = 0xFFFF; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"32-bit clock pattern", KIV_FI_DCLK0,
       [] { g_readings.clk_info[JOVSMI_CLK_TYPE_DCLK0].clk = 0xFFFFFFFF; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"maximum clock pattern", KIV_FI_GPU_CLOCK_MAX,
       [] { g_readings.clk_info[JOVSMI_CLK_TYPE_GFX].max_clk = 0xFFFFFFFF; }, KIV_ST_SMI_ERROR,
       JOVSMI_STATUS_NOT_SUPPORTED, 0},
      {"edge sensor not supported falls back to hotspot", KIV_FI_GPU_TEMP,
       [] {
         g_readings.temp_status[JOVSMI_TEMPERATURE_TYPE_EDGE] = JOVSMI_STATUS_NOT_SUPPORTED;
         g_readings.temp[JOVSMI_TEMPERATURE_TYPE_HOTSPOT] = 71;
       },
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 71000},
      {"other edge failure does not fall back", KIV_FI_GPU_TEMP,
       [] {
         g_readings.temp_status[JOVSMI_TEMPERATURE_TYPE_EDGE] = JOVSMI_STATUS_API_FAILED;
         g_readings.temp[JOVSMI_TEMPERATURE_TYPE_HOTSPOT] = 71;
       },
       KIV_ST_SMI_ERROR, JOVSMI_STATUS_API_FAILED, 0},
      {"negative temperature", KIV_FI_MEMORY_TEMP,
       [] { g_readings.temp[JOVSMI_TEMPERATURE_TYPE_VRAM] = -5; }, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, -5000},
  };
  for (const ReadingRow& row : rows) {
    SCOPED_TRACE(row.name);
    // g_readings is reset for each row, since set_up only writes its own entries.
    std::memset(&g_readings, 0, sizeof(g_readings));
    row.set_up();
    kiv_field_value value;
    EXPECT_EQ(fetch(row.field, &value), row.status);
    EXPECT_EQ(value.status, row.value_status);
    EXPECT_EQ(value.value.l_int, row.expected);
  }
}

// ---- the caller's vector and the failed metrics call ----------------------------------------

TEST_F(PowerUsageTest, BulkFetchAppendsToTheCallersEntries) {
  // The caller's vector comes in with one entry marked gpu_index 7. The fetch appends its result
  // after it rather than clearing the vector.
  g_gpu.metrics.average_socket_power = 250;
  kiv_gpu_field_t field = {0, KIV_FI_POWER_USAGE};
  std::vector<kiv_gpu_field_value_t> results(1);
  results[0].gpu_index = 7;
  ASSERT_EQ(fetcher_.bulk_fetch_smi_fields(&field, 1, results), KIV_ST_OK);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].gpu_index, 7u);
  EXPECT_EQ(results[1].field_value.value.l_int, 250000000);
}

// Concurrent bulk fetches share the process-wide failure state; under the thread sanitizer an
// unsynchronised write to it is reported.
TEST_F(PowerUsageTest, ConcurrentBulkFetchesAllSucceed) {
  // Eight threads each fetch 50 times into their own vectors. Wrong outcomes are counted in an
  // atomic and checked once after the joins.
  g_gpu.metrics.average_socket_power = 300;
  std::atomic<int> bad(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, &bad] {
      for (int i = 0; i < 50; ++i) {
        kiv_gpu_field_t field = {0, KIV_FI_POWER_USAGE};
        std::vector<kiv_gpu_field_value_t> results;
        if (fetcher_.bulk_fetch_smi_fields(&field, 1, results) != KIV_ST_OK ||
            results.size() != 1 || results[0].field_value.value.l_int != 300000000) {
          bad.fetch_add(1);
        }
      }
    });
  }
  // All threads are joined before bad is read, so every count is in.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Runs in a child process of its own: a failed metrics call turns the bulk path off for the
// rest of the process, which must not reach the other cases.
void failed_bulk_fetch_scenario(KivMetricFetcherImpl& fetcher) {
  // Faults are gathered in a string. In the death-test child only the exit code and stderr reach
  // the parent, and EXPECT_EXIT matches both.
  std::string failures;
  kiv_gpu_field_t field = {0, KIV_FI_POWER_USAGE};
  std::vector<kiv_gpu_field_value_t> results(1);
  results[0].gpu_index = 7;

  g_gpu.metrics.average_socket_power = 250;
  // From here every metrics call fails. The fetch must answer KIV_ST_NOT_SUPPORTED and keep the
  // caller's one entry as given.
  g_readings.metrics_status = JOVSMI_STATUS_API_FAILED;
  if (fetcher.bulk_fetch_smi_fields(&field, 1, results) != KIV_ST_NOT_SUPPORTED) {
    failures += "failed metrics call: not KIV_ST_NOT_SUPPORTED; ";
  }
  if (results.size() != 1 || results[0].gpu_index != 7) {
    failures += "failed metrics call: the caller's entry was not kept; ";
  }

  // The library works again, and the call count is noted. A new fetcher must still refuse without
  // calling the library, so the off state does not belong to one fetcher object.
  g_readings.metrics_status = JOVSMI_STATUS_SUCCESS;
  const int calls = g_metrics_calls.load();
  KivMetricFetcherImpl other;
  if (other.bulk_fetch_smi_fields(&field, 1, results) != KIV_ST_NOT_SUPPORTED) {
    failures += "later bulk fetch of another fetcher: not KIV_ST_NOT_SUPPORTED; ";
  }
  if (g_metrics_calls.load() != calls) failures += "later bulk fetch called the library; ";
  if (results.size() != 1 || results[0].gpu_index != 7) {
    failures += "later bulk fetch: the caller's entry was not kept; ";
  }
  // The line is matched by EXPECT_EXIT's "scenario passed" pattern. stderr is flushed because
  // _exit does not flush stdio buffers.
  std::fprintf(stderr, "%s\n", failures.empty() ? "scenario passed" : failures.c_str());
  std::fflush(stderr);
  // _exit ends the child without running atexit handlers or static destructors.
  _exit(failures.empty() ? 0 : 1);
}

TEST_F(PowerUsageTest, FailedBulkFetchKeepsTheCallersEntriesAndStaysOff) {
  // The threadsafe style runs the child as a new execution of the test binary. This suits a
  // process that has already started threads, such as the concurrent case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failed_bulk_fetch_scenario(fetcher_), ::testing::ExitedWithCode(0),
              "scenario passed");
}

}  // namespace
