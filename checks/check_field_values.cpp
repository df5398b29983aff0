// Field values of the metric fetcher, end to end through the device access layer, against the
// outside fake library libkiv_fake_jovsmi. Every scenario runs in a forked child with only its
// own KIV_FAKE_ variables set, so no scenario can leave library state behind for the next and a
// crash fails only its own case.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capability_drop.h"
#include "fake_values.h"
#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_capabilities.h"
#include "kiv_lib/KivException.h"
#include "kiv_lib/impl/KivMetricFetcherImpl.h"
#include "kiv_lib/impl/SmiUtils.h"

using fake_values::Gpu0;
using jov::kiv::get_num_partition;
using jov::kiv::get_processor_handle_from_id;
using jov::kiv::KivException;
using jov::kiv::KivMetricFetcherImpl;
using jov::kiv::SmiSession;

namespace {

using Knobs = std::vector<std::pair<std::string, std::string>>;

// The fetcher reports clocks in hertz while the fake's table gives megahertz, so every expected
// clock is scaled by this factor; for example, 1500 MHz becomes 1,500,000,000 Hz.
constexpr int64_t kHzPerMHz = 1000000;
constexpr int64_t kMilliPerUnit = 1000;     // millidegrees per degree
constexpr int64_t kMicroPerUnit = 1000000;  // microwatts per watt
// One GiB is 1,073,741,824 bytes. Holding it as int64_t keeps products such as VRAM_TOTAL_GIB *
// kBytesPerGiB in 64-bit arithmetic, where they cannot overflow an int.
constexpr int64_t kBytesPerGiB = int64_t{1} << 30;
// Written over every output before a fetch, so a field the fetcher never writes keeps this byte
// pattern instead of a zero that could pass for a real reading. The second byte differs from it in
// every bit, so anything taken from the stack differs between the two stack-dirtying runs.
constexpr unsigned char kFillByte = 0xA5;
constexpr unsigned char kSecondStackByte = 0x5A;

// Called before fork and before the child's _exit. Text still buffered at fork would otherwise be
// printed twice, once by each process, and _exit discards whatever stdio has not yet written.
void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// Runs `body` in a forked child whose environment holds no KIV_FAKE_ variable but `knobs`. The
// child exits 1 when it recorded any failure or threw, else 0; the parent judges only that.
void in_child(const Knobs& knobs, const std::function<void()>& body) {
  // The test's part count is taken before the fork, so the child judges only the failures its own
  // body adds to its copy of the result.
  const testing::TestResult* result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  const int parts_before = result->total_part_count();
  flush_all();
  const pid_t pid = fork();
  // A failed fork ends this helper here; no child exists, so nothing is waited for.
  ASSERT_NE(pid, -1) << std::strerror(errno);
  if (pid == 0) {
    int code = 0;
    std::vector<std::string> inherited;
    // Names are collected first and removed afterwards, because unsetenv changes environ while the
    // loop would still be walking it. The 9 is the length of "KIV_FAKE_".
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "KIV_FAKE_", 9) == 0) {
        const std::string text(*entry);
        // Keeps only the name before '='. If an entry had no '=', find would return npos and the
        // whole entry would be kept.
        inherited.push_back(text.substr(0, text.find('=')));
      }
    }
    for (const std::string& name : inherited) unsetenv(name.c_str());
    // The child sets its own knobs only after the inherited ones are gone, so a scenario sees
    // exactly its list, with later duplicates overriding earlier ones.
    for (const auto& knob : knobs) setenv(knob.first.c_str(), knob.second.c_str(), 1);
    try {
      body();
      // Failures recorded by EXPECT in the child exist only in the child's memory. This scan turns
      // them into the exit code, which is the only thing the parent can observe.
      for (int i = parts_before; i < result->total_part_count(); ++i) {
        if (result->GetTestPartResult(i).failed()) code = 1;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child threw: %s\n", e.what());
      code = 1;
    } catch (...) {
      std::fprintf(stderr, "child threw\n");
      code = 1;
    }
    // _exit skips static destructors and atexit handlers in the child, including the test
    // framework's own, so the parent alone writes reports. Output therefore has to be flushed by
    // hand first.
    flush_all();
    _exit(code);
  }
  int status = 0;
  pid_t waited;
  // waitpid is retried when a signal interrupts it, so an interruption is not mistaken for a lost
  // child.
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  ASSERT_EQ(waited, pid) << std::strerror(errno);
  // A child killed by a signal fails WIFEXITED, and one that recorded a failure exits 1. Either
  // way only this case fails; the child has already printed the details itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child wait status " << status;
}

// One scenario: a library session and a fetcher in a child of its own, `body` run against it.
void with_fake(const Knobs& knobs, const std::function<void(KivMetricFetcherImpl&)>& body) {
  in_child(knobs, [&body] {
    // The session is declared before the fetcher, so it is destroyed after the fetcher and
    // outlives every call the fetcher makes.
    SmiSession session;
    KivMetricFetcherImpl fetcher;
    body(fetcher);
  });
}

// Returns a value whose every byte is kFillByte. A check against it therefore shows that the
// fetcher itself wrote the field.
kiv_field_value dirty_value() {
  kiv_field_value value;
  std::memset(&value, kFillByte, sizeof(value));
  return value;
}

// Builds the entity index of partition `instance` on GPU `gpu`. The tests pass this index both to
// fetch_smi_field and to the library's handle lookup.
uint32_t partition(uint32_t gpu, uint32_t instance) {
  kiv_entity_info_t info;
  info.device_index = gpu;
  info.instance_index = instance;
  info.entity_role = KIV_DEVICE_ROLE_PARTITION_INSTANCE;
  info.device_type = KIV_DEVICE_TYPE_GPU;
  return kiv_get_entity_index_from_info(info);
}

jovsmi_processor_handle handle_of(uint32_t index) {
  jovsmi_processor_handle handle = nullptr;
  // Uses EXPECT rather than ASSERT because the function returns a value. On failure the case
  // records the error and goes on with a null handle.
  EXPECT_EQ(get_processor_handle_from_id(index, &handle), JOVSMI_STATUS_SUCCESS)
      << "no processor for index " << index;
  return handle;
}

// Leaves `byte` in the megabyte of stack below the caller, for the frames that come next. Left
// out of the address sanitizer's instrumentation so that no redzone sits between the caller's
// frame and the filled area; the volatile stores keep the fill from being optimised away.
__attribute__((noinline, no_sanitize_address)) void dirty_stack(unsigned char byte) {
  // A 1 MiB array, that is 131,072 eight-byte words, all overwritten with the pattern.
  uint64_t area[(1 << 20) / sizeof(uint64_t)];
  uint64_t word;
  std::memset(&word, byte, sizeof(word));
  // Stores through a volatile pointer are each performed, even though the array is never read
  // afterwards.
  volatile uint64_t* fill = area;
  for (size_t i = 0; i < sizeof(area) / sizeof(area[0]); ++i) fill[i] = word;
}

// Whether a new frame sees what dirty_stack left; without it the stack cases would prove nothing.
__attribute__((noinline)) bool shows_dirt(unsigned char byte) {
  // Deliberately left uninitialised: its bytes are whatever an earlier frame left at this depth.
  unsigned char area[4096];
  unsigned char* seen = area;
  // With "+r" and the memory clobber, the compiler must treat `seen` as possibly changed and
  // memory as possibly read, so it cannot fold the comparison of indeterminate bytes into a
  // constant.
  asm volatile("" : "+r"(seen) : : "memory");  // read what the stack holds, as it is
  return seen[0] == byte && seen[sizeof(area) - 1] == byte;
}

// strnlen stops at the buffer's size, so a string that fills the buffer with no terminator is
// still read only within it.
std::string text_of(const kiv_field_value& value) {
  return std::string(value.value.str, strnlen(value.value.str, sizeof(value.value.str)));
}

// ---- FieldValues ------------------------------------------------------------------------------

TEST(FieldValues, AFailedFetchLeavesADefinedValue) {
  // reaches_reading marks the scenarios in which the fetcher gets as far as a library reading, the
  // only ones whose timestamp is expected to be set.
  struct Scenario {
    uint32_t index;
    kiv_field_t field;
    bool reaches_reading;
  };
  // The scenarios are an index with no entity behind it, a field number the fetcher does not know,
  // and a field that the fake fails on GPU 0.
  const Scenario scenarios[] = {
      {100, KIV_FI_GPU_CLOCK, false},
      {0, static_cast<kiv_field_t>(9999), false},
      {0, KIV_FI_GPU_MM_ENC_UTIL, true},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(testing::Message() << "field " << s.field << " of " << s.index);
    with_fake({}, [&s](KivMetricFetcherImpl& fetcher) {
      // Starting from the 0xA5 fill, each check below proves that the failure path itself wrote a
      // defined id, status, type and zero value.
      kiv_field_value value = dirty_value();
      EXPECT_NE(fetcher.fetch_smi_field(s.index, s.field, &value), KIV_ST_OK);
      EXPECT_EQ(value.field_id, s.field);
      EXPECT_NE(value.status, JOVSMI_STATUS_SUCCESS);
      EXPECT_EQ(value.type, INTEGER);
      EXPECT_EQ(value.value.l_int, 0);
      if (s.reaches_reading) {
        EXPECT_NE(value.ts, 0u);
      } else {
        EXPECT_EQ(value.ts, 0u);
      }
    });
  }
}

TEST(FieldValues, EepromValidityIsOneOrZero) {
  struct Scenario {
    Knobs knobs;
    bool fetch_ok;
    int64_t expected;
  };
  // The knob's status is given as a number in the second scenario and by name in the third. A
  // corrupted EEPROM still fetches successfully with the value 0; an unsupported call fails the
  // fetch and also leaves 0.
  const Scenario scenarios[] = {
      {{}, true, 1},
      {{{"KIV_FAKE_FAIL", "jovsmi_gpu_validate_ras_eeprom=" +
                              std::to_string(JOVSMI_STATUS_CORRUPTED_EEPROM)}},
       true, 0},
      {{{"KIV_FAKE_FAIL", "jovsmi_gpu_validate_ras_eeprom=JOVSMI_STATUS_NOT_SUPPORTED"}}, false, 0},
  };
  for (const Scenario& s : scenarios) {
    // Labels each scenario by its first knob's value, or by "no knobs" for the default one.
    SCOPED_TRACE(s.knobs.empty() ? std::string("no knobs") : s.knobs[0].second);
    with_fake(s.knobs, [&s](KivMetricFetcherImpl& fetcher) {
      kiv_field_value value = dirty_value();
      const kiv_status_t st = fetcher.fetch_smi_field(0, KIV_HEALTH_EEPROM_CONFIG_VALID, &value);
      if (s.fetch_ok) {
        EXPECT_EQ(st, KIV_ST_OK);
        EXPECT_EQ(value.status, JOVSMI_STATUS_SUCCESS);
      } else {
        EXPECT_NE(st, KIV_ST_OK);
        EXPECT_NE(value.status, JOVSMI_STATUS_SUCCESS);
      }
      EXPECT_EQ(value.type, INTEGER);
      EXPECT_EQ(value.value.l_int, s.expected);
    });
  }
}

TEST(FieldValues, ANameFillingItsBufferIsCutToFit) {
  // With long strings enabled, the fake fills market_name and asic_serial completely. The asserts
  // that follow confirm there is no terminating zero anywhere in them.
  with_fake({{"KIV_FAKE_LONG_STRINGS", "1"}}, [](KivMetricFetcherImpl& fetcher) {
    jovsmi_asic_info_t info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(jovsmi_get_gpu_asic_info(handle_of(0), &info), JOVSMI_STATUS_SUCCESS);
    ASSERT_EQ(std::memchr(info.market_name, 0, sizeof(info.market_name)), nullptr);
    ASSERT_EQ(std::memchr(info.asic_serial, 0, sizeof(info.asic_serial)), nullptr);

    // Each field is paired with the first character of its library string. The fetched text is
    // expected to be 255 copies of that character.
    const std::pair<kiv_field_t, char> fields[] = {{KIV_FI_DEV_NAME, info.market_name[0]},
                                                   {KIV_FI_UUID, info.asic_serial[0]}};
    for (const auto& f : fields) {
      SCOPED_TRACE(testing::Message() << "field " << f.first);
      kiv_field_value value = dirty_value();
      ASSERT_EQ(fetcher.fetch_smi_field(0, f.first, &value), KIV_ST_OK);
      EXPECT_EQ(value.type, STRING);
      // text_of reads at most the whole buffer, so a result longer or shorter than 255 characters
      // fails here.
      EXPECT_EQ(text_of(value), std::string(255, f.second));
    }
  });
}

TEST(FieldValues, APartitionPastThePartitionCountHasNoClock) {
  // Four partitions are configured, but the profile call fails, so the partition count seen
  // through partition 3 drops to 1, as the first assert checks.
  const Knobs knobs = {
      {"KIV_FAKE_GPUS", "1"},
      {"KIV_FAKE_PARTITIONS", "4"},
      {"KIV_FAKE_FAIL", "jovsmi_get_gpu_accelerator_partition_profile=JOVSMI_STATUS_NOT_SUPPORTED"}};
  with_fake(knobs, [](KivMetricFetcherImpl& fetcher) {
    uint16_t count = 0;
    ASSERT_EQ(get_num_partition(partition(0, 3), &count), JOVSMI_STATUS_SUCCESS);
    ASSERT_EQ(count, 1);

    kiv_field_value value = dirty_value();
    // Partition 3 lies past that count and gets no clock. Partition 0, fetched next, still reads
    // the GPU's full clock.
    EXPECT_NE(fetcher.fetch_smi_field(partition(0, 3), KIV_FI_GPU_CLOCK, &value), KIV_ST_OK);
    EXPECT_NE(value.status, JOVSMI_STATUS_SUCCESS);

    value = dirty_value();
    ASSERT_EQ(fetcher.fetch_smi_field(partition(0, 0), KIV_FI_GPU_CLOCK, &value), KIV_ST_OK);
    EXPECT_EQ(value.value.l_int, Gpu0::GFX_CLK_MHZ * kHzPerMHz);
  });
}

TEST(FieldValues, PartitionClocksSkipUnavailableReadings) {
  // The holes knob makes the first four of the eight gfx clock entries 65535, which the loop below
  // verifies before any fetch is made.
  const Knobs knobs = {
      {"KIV_FAKE_GPUS", "1"}, {"KIV_FAKE_PARTITIONS", "4"}, {"KIV_FAKE_GFXCLK_HOLES", "4"}};
  with_fake(knobs, [](KivMetricFetcherImpl& fetcher) {
    jovsmi_gpu_metrics_t metrics;
    std::memset(&metrics, 0, sizeof(metrics));
    ASSERT_EQ(jovsmi_get_gpu_metrics_info(handle_of(partition(0, 0)), &metrics),
              JOVSMI_STATUS_SUCCESS);
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(metrics.current_gfxclks[i], i < 4 ? 65535 : Gpu0::GFX_CLK_MHZ) << "entry " << i;
    }
    // Every partition, whichever entries its share covers, expects the plain GFX_CLK_MHZ. This
    // shows the 65535 entries never enter the result.
    for (uint32_t p = 0; p < 4; ++p) {
      SCOPED_TRACE(testing::Message() << "partition " << p);
      kiv_field_value value = dirty_value();
      ASSERT_EQ(fetcher.fetch_smi_field(partition(0, p), KIV_FI_GPU_CLOCK, &value), KIV_ST_OK);
      EXPECT_EQ(value.value.l_int, Gpu0::GFX_CLK_MHZ * kHzPerMHz);
    }
  });
}

// Fetches the GPU clock of each partition of GPU 0 and compares it with `mhz`, one per partition.
void expect_partition_clocks(KivMetricFetcherImpl& fetcher, const std::vector<int64_t>& mhz) {
  // ASSERT here returns only from this helper. The failure still reaches the child's result and so
  // its exit code.
  for (uint32_t p = 0; p < mhz.size(); ++p) {
    SCOPED_TRACE(testing::Message() << "partition " << p);
    kiv_field_value value = dirty_value();
    ASSERT_EQ(fetcher.fetch_smi_field(partition(0, p), KIV_FI_GPU_CLOCK, &value), KIV_ST_OK);
    EXPECT_EQ(value.value.l_int, mhz[p] * kHzPerMHz);
  }
}

TEST(FieldValues, PartitionClocksAverageTheirShare) {
  // With 2 partitions, each averages four entries: (1000+1010+1020+1030)/4 = 1015 and
  // (1100+1110+1120+1130)/4 = 1115. With 3 partitions, each takes 8/3 = 2 entries, giving 1005,
  // 1025 and 1105, and 1120 and 1130 belong to no partition.
  const std::string clocks = "1000,1010,1020,1030,1100,1110,1120,1130";
  const std::pair<std::string, std::vector<int64_t>> splits[] = {
      {"2", {1015, 1115}},
      {"3", {1005, 1025, 1105}},
  };
  for (const auto& split : splits) {
    SCOPED_TRACE(split.first + " partitions");
    const Knobs knobs = {
        {"KIV_FAKE_GPUS", "1"}, {"KIV_FAKE_PARTITIONS", split.first}, {"KIV_FAKE_GFXCLKS", clocks}};
    with_fake(knobs, [&split](KivMetricFetcherImpl& fetcher) {
      expect_partition_clocks(fetcher, split.second);
    });
  }
}

TEST(FieldValues, APartitionClockReadingOfZeroCounts) {
  const Knobs knobs = {{"KIV_FAKE_GPUS", "1"},
                       {"KIV_FAKE_PARTITIONS", "2"},
                       {"KIV_FAKE_GFXCLKS", "0,0,1020,1030,1100,1110,1120,1130"}};
  with_fake(knobs, [](KivMetricFetcherImpl& fetcher) {
    expect_partition_clocks(fetcher, {512, 1115});
  });
}

TEST(FieldValues, CperEntriesStopAtTheBuffer) {
  with_fake({{"KIV_FAKE_CPER_COUNT", "300"}}, [](KivMetricFetcherImpl& fetcher) {
    // The direct call gives the library room for 256 headers. The assert at 320 shows the fake
    // still reports 300, more than fit.
    std::vector<char> data(65536);
    std::vector<jovsmi_cper_hdr_t*> headers(256);
    uint64_t data_size = data.size();
    uint64_t count = headers.size();
    uint64_t cursor = 0;
    const uint32_t severities = 7;
    ASSERT_EQ(jovsmi_get_gpu_cper_entries(handle_of(0), severities, data.data(), &data_size,
                                          headers.data(), &count, &cursor),
              JOVSMI_STATUS_SUCCESS);
    ASSERT_EQ(count, 300u) << "the fake must report more records than the array holds";

    kiv_field_value value = dirty_value();
    // Despite the over-reported count, the fetch succeeds and the field falls back to "N/A".
    ASSERT_EQ(fetcher.fetch_smi_field(0, KIV_FI_QFID, &value), KIV_ST_OK);
    EXPECT_EQ(value.type, STRING);
    EXPECT_STREQ(value.value.str, "N/A");
  });
}

TEST(FieldValues, ACperRecordIsReadOnlyWithinTheData) {
  const Knobs records = {{"KIV_FAKE_CPER_COUNT", "2"}, {"KIV_FAKE_CPER_QFID", "7"}};
  // Copies the two base knobs and appends one more, so the last knob of each scenario names it in
  // the trace.
  auto with = [&records](const char* name, const char* value) {
    Knobs knobs = records;
    knobs.emplace_back(name, value);
    return knobs;
  };
  const std::pair<Knobs, const char*> scenarios[] = {
      {records, "7:CORRECTED,7:CORRECTED"},
      {with("KIV_FAKE_CPER_LENGTH", "200"), "7:CORRECTED"},  // partly
      {with("KIV_FAKE_CPER_LENGTH", "4096"), "N/A"},         // longer
      {with("KIV_FAKE_CPER_BYTES", "100"), "N/A"},           // fewer
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.first.back().first + "=" + s.first.back().second);
    with_fake(s.first, [&s](KivMetricFetcherImpl& fetcher) {
      kiv_field_value value = dirty_value();
      ASSERT_EQ(fetcher.fetch_smi_field(0, KIV_FI_QFID, &value), KIV_ST_OK);
      EXPECT_STREQ(value.value.str, s.second);
    });
  }
}

TEST(FieldValues, ABulkFetchOfUnfilledMetricsDoesNotDependOnTheStack) {
  // The metrics call is named in KIV_FAKE_UNFILLED. The two bulk reads below run over stacks
  // dirtied with different bytes and must agree, so no stack contents may reach the result.
  with_fake({{"KIV_FAKE_UNFILLED", "jovsmi_get_gpu_metrics_info"}},
            [](KivMetricFetcherImpl& fetcher) {
    kiv_gpu_field_t fields[] = {{0, KIV_FI_GPU_CLOCK}, {0, KIV_FI_GPU_TEMP}};
    std::vector<kiv_gpu_field_value_t> read[2];
    const unsigned char patterns[] = {kFillByte, kSecondStackByte};
    for (int i = 0; i < 2; ++i) {
      // The stack is dirtied a second time after the check, because shows_dirt and the assertion
      // run in the same stack area just before the fetch.
      dirty_stack(patterns[i]);
      ASSERT_TRUE(shows_dirt(patterns[i])) << "this build leaves no dirt in a new frame";
      dirty_stack(patterns[i]);
      ASSERT_EQ(fetcher.bulk_fetch_smi_fields(fields, 2, read[i]), KIV_ST_OK);
    }
    ASSERT_EQ(read[0].size(), 2u);
    ASSERT_EQ(read[1].size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
      const kiv_field_value& a = read[0][j].field_value;
      const kiv_field_value& b = read[1][j].field_value;
      EXPECT_EQ(a.status, b.status) << "field " << a.field_id;
      // Compares every byte of the value union, so a difference in any member shows, not only in
      // l_int.
      EXPECT_EQ(std::memcmp(&a.value, &b.value, sizeof(a.value)), 0)
          << "field " << a.field_id << ": " << a.value.l_int << " then " << b.value.l_int;
    }
  });
}

// ---- UnfilledOutput ---------------------------------------------------------------------------

struct Unfilled {
  kiv_field_t field;
  const char* api;
};

class UnfilledOutput : public testing::TestWithParam<Unfilled> {};

TEST_P(UnfilledOutput, GivesAValueThatDoesNotDependOnTheStack) {
  const Unfilled param = GetParam();
  with_fake({{"KIV_FAKE_UNFILLED", param.api}}, [&param](KivMetricFetcherImpl& fetcher) {
    kiv_field_value read[2];
    // Zeroed first, so bytes the fetcher never writes are equal in both reads and only stack-borne
    // differences fail the comparison.
    std::memset(read, 0, sizeof(read));
    const unsigned char patterns[] = {kFillByte, kSecondStackByte};
    for (int i = 0; i < 2; ++i) {
      dirty_stack(patterns[i]);
      ASSERT_TRUE(shows_dirt(patterns[i])) << "this build leaves no dirt in a new frame";
      dirty_stack(patterns[i]);
      // The status returned is ignored on purpose: only the sameness of the two reads is judged,
      // whether the fetch succeeds or fails.
      fetcher.fetch_smi_field(0, param.field, &read[i]);
    }
    EXPECT_EQ(read[0].status, read[1].status);
    EXPECT_EQ(read[0].type, read[1].type);
    EXPECT_EQ(std::memcmp(&read[0].value, &read[1].value, sizeof(read[0].value)), 0)
        << read[0].value.l_int << " then " << read[1].value.l_int;
  });
}

// Each row pairs a field with the library call left unfilled for it.
// KIV_FI_GPU_MEMORY_CUR_BANDWIDTH appears twice because it depends on two calls, each tested
// separately.
const Unfilled kUnfilled[] = {
    {KIV_FI_ECC_SDMA_CE, "jovsmi_get_gpu_ecc_count"},
    {KIV_FI_ECC_CORRECT_TOTAL, "jovsmi_get_gpu_ecc_count"},
    {KIV_FI_ECC_SDMA_DE, "jovsmi_get_gpu_ecc_count"},
    {KIV_FI_ECC_DEFERRED_TOTAL, "jovsmi_get_gpu_ecc_count"},
    {KIV_FI_PCIE_BANDWIDTH, "jovsmi_get_gpu_metrics_info"},
    {KIV_FI_GPU_MEMORY_ACTIVITY, "jovsmi_get_gpu_activity"},
    {KIV_FI_GPU_MEMORY_MAX_BANDWIDTH, "jovsmi_get_gpu_vram_info"},
    {KIV_FI_GPU_MEMORY_CUR_BANDWIDTH, "jovsmi_get_gpu_metrics_info"},
    {KIV_FI_GPU_MEMORY_CUR_BANDWIDTH, "jovsmi_get_gpu_vram_info"},
    {KIV_FI_QEF_ID, "jovsmi_get_gpu_qef_info"},
    {KIV_FI_GPU_UTIL, "jovsmi_get_gpu_activity"},
    {KIV_FI_DEV_NAME, "jovsmi_get_gpu_asic_info"},
    {KIV_FI_UUID, "jovsmi_get_gpu_asic_info"},
    {KIV_FI_GPU_MM_DEC_UTIL, "jovsmi_get_utilization_count"},
    {KIV_HEALTH_PCIE_REPLAY_COUNT, "jovsmi_get_pcie_info"},
    {KIV_HEALTH_LOW_UTIL_ACC, "jovsmi_get_violation_status"},
};

INSTANTIATE_TEST_SUITE_P(FieldValues, UnfilledOutput, testing::ValuesIn(kUnfilled),
                         [](const testing::TestParamInfo<Unfilled>& info) {
                           // Test names must be unique and contain only letters, digits and
                           // underscores. The field number plus the call name meets both rules,
                           // including for the field listed twice.
                           return "Field" + std::to_string(info.param.field) + "_" +
                                  info.param.api;
                         });

// ---- Readings and their units -----------------------------------------------------------------

struct Reading {
  kiv_field_t field;
  int64_t expected;
  // Bulk fields are requested in table order, and the second loop in the test relies on the
  // results coming back in that same order.
  bool bulk;  // the bulk fetch serves it too, from the metrics record
};

// GPU 0 with no knobs. Clocks in hertz, temperatures in millidegrees, power in microwatts,
// memory in bytes; the error counts check that each field names its own library block (only
// UMC, the library's first block but the fourteenth field pair, has errors).
const Reading kReadings[] = {
    {KIV_FI_GPU_COUNT, 1, false},
    {KIV_FI_GPU_PARTITION_COUNT, 1, false},
    {KIV_FI_GPU_CLOCK, Gpu0::GFX_CLK_MHZ * kHzPerMHz, true},
    {KIV_FI_MEM_CLOCK, Gpu0::MEM_CLK_MHZ * kHzPerMHz, false},
    {KIV_FI_SOC_CLOCK, Gpu0::SOC_CLK_MHZ * kHzPerMHz, false},
    {KIV_FI_MEMORY_TEMP, Gpu0::TEMP_MEM_C * kMilliPerUnit, true},
    {KIV_FI_GPU_TEMP, Gpu0::TEMP_EDGE_C * kMilliPerUnit, true},
    {KIV_FI_GPU_JUNCTION_TEMP, Gpu0::TEMP_HOTSPOT_C * kMilliPerUnit, false},
    {KIV_FI_POWER_USAGE, Gpu0::SOCKET_POWER_W * kMicroPerUnit, true},
    {KIV_FI_PCIE_BANDWIDTH, Gpu0::PCIE_BANDWIDTH_MBPS, false},
    {KIV_FI_PCIE_BANDWIDTH_BIDIR, Gpu0::PCIE_BANDWIDTH_MBPS, false},
    {KIV_FI_GPU_UTIL, Gpu0::GFX_ACTIVITY_PCT, true},
    {KIV_FI_GPU_MEMORY_ACTIVITY, Gpu0::UMC_ACTIVITY_PCT, false},
    {KIV_FI_GPU_MM_DEC_UTIL, Gpu0::VCN_ACTIVITY_PCT, false},
    {KIV_FI_GPU_MEMORY_USAGE, Gpu0::VRAM_USED_GIB * kBytesPerGiB, false},
    {KIV_FI_GPU_MEMORY_TOTAL, Gpu0::VRAM_TOTAL_GIB * kBytesPerGiB, false},
    {KIV_FI_GPU_MEMORY_FREE, (Gpu0::VRAM_TOTAL_GIB - Gpu0::VRAM_USED_GIB) * kBytesPerGiB, false},
    {KIV_FI_ECC_UMC_CE, Gpu0::ECC_UMC_CORRECTABLE, false},
    {KIV_FI_ECC_UMC_UE, 0, false},
    {KIV_FI_ECC_SDMA_CE, 0, false},
    {KIV_FI_ECC_CORRECT_TOTAL, Gpu0::ECC_UMC_CORRECTABLE, false},
    {KIV_HEALTH_EEPROM_CONFIG_VALID, 1, false},
    {KIV_FI_PCIE_SPEED, Gpu0::PCIE_SPEED_MTS, false},
    {KIV_FI_PCIE_MAX_SPEED, Gpu0::PCIE_MAX_SPEED_MTS, false},
    {KIV_FI_PCIE_REPLAY_ROLLOVER, Gpu0::PCIE_REPLAY_ROLLOVERS, false},
    {KIV_FI_GPU_BUSY_PERCENT, Gpu0::GFX_ACTIVITY_PCT, false},
    {KIV_FI_GPU_PAGE_RETRIED, Gpu0::RETIRED_PAGES, false},
    {KIV_HEALTH_TORV_ERROR, 0, false},
    {KIV_HEALTH_PCIE_REPLAY_COUNT, Gpu0::PCIE_REPLAYS, false},
    {KIV_HEALTH_RETIRED_PAGE_NUM, Gpu0::RETIRED_PAGES, false},
    {KIV_HEALTH_PENDING_PAGE_NUM, Gpu0::RETIRED_PAGES - 1, false},
    {KIV_HEALTH_RETIRED_PAGE_LIMIT, Gpu0::RETIRED_PAGE_LIMIT, false},
};

// Fetches every field singly from GPU 0, then fetches the flagged ones in one bulk request and
// checks those again.
TEST(FieldUnits, GpuReadingsMatchTheValueTable) {
  with_fake({}, [](KivMetricFetcherImpl& fetcher) {
    std::vector<kiv_gpu_field_t> bulk;
    for (const Reading& r : kReadings) {
      SCOPED_TRACE(testing::Message() << "field " << r.field);
      kiv_field_value value = dirty_value();
      EXPECT_EQ(fetcher.fetch_smi_field(0, r.field, &value), KIV_ST_OK);
      EXPECT_EQ(value.status, JOVSMI_STATUS_SUCCESS);
      EXPECT_EQ(value.type, INTEGER);
      // A successful single fetch always carries a timestamp.
      EXPECT_NE(value.ts, 0u);
      EXPECT_EQ(value.value.l_int, r.expected);
      if (r.bulk) bulk.push_back({0, r.field});
    }

    std::vector<kiv_gpu_field_value_t> results;
    ASSERT_EQ(fetcher.bulk_fetch_smi_fields(bulk.data(), static_cast<uint32_t>(bulk.size()),
                                            results),
              KIV_ST_OK);
    ASSERT_EQ(results.size(), bulk.size());
    // j walks the bulk results in step with the flagged rows of the table.
    size_t j = 0;
    for (const Reading& r : kReadings) {
      if (!r.bulk) continue;
      const kiv_gpu_field_value_t& got = results[j++];
      EXPECT_EQ(got.field_value.field_id, r.field);
      EXPECT_EQ(got.field_value.status, 0) << "bulk field " << r.field;
      EXPECT_EQ(got.field_value.value.l_int, r.expected) << "bulk field " << r.field;
    }
  });
}

// A partition reads its share of the GPU. The fake reports the whole GPU's memory through a
// GPU's first partition and each other partition's own share through its handle, so every one
// of four partitions ends up with a quarter.
TEST(FieldUnits, PartitionReadingsMatchTheValueTable) {
  // Memory is expected as a quarter of the GPU's total, while utilisation and clock stay at
  // GPU-wide values.
  struct PartitionReading {
    uint32_t instance;
    kiv_field_t field;
    int64_t expected;
  };
  const PartitionReading readings[] = {
      {0, KIV_FI_GPU_MEMORY_TOTAL, Gpu0::VRAM_TOTAL_GIB * kBytesPerGiB / 4},
      {1, KIV_FI_GPU_MEMORY_TOTAL, Gpu0::VRAM_TOTAL_GIB * kBytesPerGiB / 4},
      {2, KIV_FI_GPU_UTIL, Gpu0::GFX_ACTIVITY_PCT},
      {3, KIV_FI_GPU_MM_DEC_UTIL, Gpu0::VCN_ACTIVITY_PCT},
      {3, KIV_FI_GPU_CLOCK, Gpu0::GFX_CLK_MHZ * kHzPerMHz},
  };
  // Only the partition count is set; the number of GPUs keeps the fake's default.
  with_fake({{"KIV_FAKE_PARTITIONS", "4"}}, [&readings](KivMetricFetcherImpl& fetcher) {
    for (const PartitionReading& r : readings) {
      SCOPED_TRACE(testing::Message() << "field " << r.field << " of partition " << r.instance);
      kiv_field_value value = dirty_value();
      EXPECT_EQ(fetcher.fetch_smi_field(partition(0, r.instance), r.field, &value), KIV_ST_OK);
      EXPECT_EQ(value.status, JOVSMI_STATUS_SUCCESS);
      EXPECT_EQ(value.value.l_int, r.expected);
    }
  });
}

// ---- PCIe throughput through the worker -------------------------------------------------------

TEST(PcieWorker, RefreshesBothFieldsOnceAndCachesTheOutcome) {
  struct Scenario {
    Knobs knobs;
    int32_t status;  // of both fields once the worker ran
  };
  const Scenario scenarios[] = {
      {{}, JOVSMI_STATUS_SUCCESS},
      {{{"KIV_FAKE_FAIL", "jovsmi_get_gpu_pci_throughput=" + std::to_string(JOVSMI_STATUS_NO_PERM)}},
       JOVSMI_STATUS_NO_PERM},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(testing::Message() << "expected status " << s.status);
    with_fake(s.knobs, [&s](KivMetricFetcherImpl& fetcher) {
      kiv_field_value value = dirty_value();
      // The first PCIe fetch fails with NOT_SUPPORTED because it only queues work for the worker.
      EXPECT_EQ(fetcher.fetch_smi_field(0, KIV_FI_PCIE_TX, &value), KIV_ST_SMI_ERROR);
      EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED) << "the first fetch only queues";

      // Polls every 5 ms for up to ten seconds until the status changes. If it never does, the
      // check at 558 fails rather than the case hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (value.status == JOVSMI_STATUS_NOT_SUPPORTED &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Refilled on each round, so a value left over from the previous poll cannot satisfy the
        // loop.
        value = dirty_value();
        fetcher.fetch_smi_field(0, KIV_FI_PCIE_TX, &value);
      }
      EXPECT_EQ(value.status, s.status);
      if (s.status == JOVSMI_STATUS_SUCCESS) {
        EXPECT_EQ(value.value.l_int, Gpu0::PCI_SENT_BYTES);
      }

      // The same refresh filled the other direction: no second queued fetch.
      value = dirty_value();
      // Read without any waiting: the single refresh must already hold the RX outcome, success or
      // NO_PERM, just like TX.
      EXPECT_EQ(fetcher.fetch_smi_field(0, KIV_FI_PCIE_RX, &value),
                s.status == JOVSMI_STATUS_SUCCESS ? KIV_ST_OK : KIV_ST_SMI_ERROR);
      EXPECT_EQ(value.status, s.status);
      if (s.status == JOVSMI_STATUS_SUCCESS) {
        EXPECT_EQ(value.value.l_int, Gpu0::PCI_RECEIVED_BYTES);
      }
    });
  }
}

// ---- Event counters ---------------------------------------------------------------------------

TEST(EventCounters, CountEachFieldsOwnEventAndReleaseTheirCounter) {
  // Decided here: a skip inside the child would never reach this process. The child inherits
  // this process's capabilities.
  bool permitted = false;
  // Checked in the parent because a GTEST_SKIP inside the child would only mark the child's own
  // copy of the result.
  ASSERT_EQ(jov::kiv::GetCapability(CAP_DAC_OVERRIDE, CAP_PERMITTED, &permitted), 0);
  if (!permitted) {
    GTEST_SKIP() << "this process may not raise CAP_DAC_OVERRIDE, which creating a counter needs";
  }
  with_fake({}, [](KivMetricFetcherImpl& fetcher) {
    // A started counter of event type t reads EVENT_COUNT_BASE + t over EVENT_RUNNING_NS; the
    // data-out fields turn beats of 32 bytes into bytes per second.
    const int64_t seconds = Gpu0::EVENT_RUNNING_NS / 1000000000;
    const std::pair<kiv_field_t, int64_t> fields[] = {
        {KIV_EVNT_TORV_0_NOP_TX, Gpu0::EVENT_COUNT_BASE + 0},
        {KIV_EVNT_TORV_0_BEATS_TX, Gpu0::EVENT_COUNT_BASE + 3},
        {KIV_EVNT_TORV_1_BEATS_TX, Gpu0::EVENT_COUNT_BASE + 7},
        {KIV_EVNT_TORV_0_THRPUT, (Gpu0::EVENT_COUNT_BASE + 10) * 32 / seconds},
        {KIV_EVNT_TORV_5_THRPUT, (Gpu0::EVENT_COUNT_BASE + 15) * 32 / seconds},
    };
    for (const auto& f : fields) {
      SCOPED_TRACE(testing::Message() << "field " << f.first);
      // A field's counter exists only between acquire and delete. The fetch after the delete must
      // fail with NOT_SUPPORTED, showing the counter is really gone.
      ASSERT_EQ(fetcher.acquire_smi_handle({0, f.first}), KIV_ST_OK);
      kiv_field_value value = dirty_value();
      EXPECT_EQ(fetcher.fetch_smi_field(0, f.first, &value), KIV_ST_OK);
      EXPECT_EQ(value.value.l_int, f.second);
      EXPECT_EQ(fetcher.delete_smi_handle({0, f.first}), KIV_ST_OK);
      value = dirty_value();
      EXPECT_EQ(fetcher.fetch_smi_field(0, f.first, &value), KIV_ST_SMI_ERROR);
      EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
    }

    // The library runs a few counters per group at once: a delete that left the library's
    // counter behind would run out of them here.
    const KivFieldKey key{0, KIV_EVNT_TORV_1_NOP_TX};
    // Runs one round more than a group holds counters, so a delete that leaked a counter would
    // make the final acquire fail.
    for (int64_t i = 0; i <= Gpu0::EVENT_COUNTERS_PER_GROUP; ++i) {
      ASSERT_EQ(fetcher.acquire_smi_handle(key), KIV_ST_OK) << "round " << i;
      ASSERT_EQ(fetcher.delete_smi_handle(key), KIV_ST_OK) << "round " << i;
    }
    // The test expects these consecutive fields to share a group with `key`. For example, with
    // four counters per group, fields +0 to +3 take all four, and the acquire at 619 finds none
    // free.
    for (int64_t i = 0; i < Gpu0::EVENT_COUNTERS_PER_GROUP; ++i) {
      EXPECT_EQ(fetcher.acquire_smi_handle({0, static_cast<kiv_field_t>(KIV_EVNT_TORV_0_NOP_TX + i)}),
                KIV_ST_OK);
    }
    EXPECT_EQ(fetcher.acquire_smi_handle(key), KIV_ST_INSUFF_RESOURCES);
    for (int64_t i = 0; i < Gpu0::EVENT_COUNTERS_PER_GROUP; ++i) {
      EXPECT_EQ(fetcher.delete_smi_handle({0, static_cast<kiv_field_t>(KIV_EVNT_TORV_0_NOP_TX + i)}),
                KIV_ST_OK);
    }
  });
}

// A child that gave the capability up for good cannot raise it even as root: the acquire says so
// and leaves no counter to read.
TEST(EventCounters, WithoutTheCapabilityAcquireIsAPermissionError) {
  with_fake({}, [](KivMetricFetcherImpl& fetcher) {
    // The capability is dropped inside the child, so the parent and later cases keep theirs.
    ASSERT_TRUE(drop_capability_for_good(CAP_DAC_OVERRIDE));
    EXPECT_EQ(fetcher.acquire_smi_handle({0, KIV_EVNT_TORV_0_NOP_TX}), KIV_ST_PERM_ERROR);
    kiv_field_value value = dirty_value();
    // With no counter acquired, the fetch fails the same way as after a delete.
    EXPECT_EQ(fetcher.fetch_smi_field(0, KIV_EVNT_TORV_0_NOP_TX, &value), KIV_ST_SMI_ERROR);
    EXPECT_EQ(value.status, JOVSMI_STATUS_NOT_SUPPORTED);
  });
}

// ---- The fake library's knobs -----------------------------------------------------------------

// Runs `init` with standard error sent to a file; returns what was written there.
std::string stderr_of(const std::function<void()>& init) {
  // If no temporary file can be made, a placeholder is returned. It names no variable, so the
  // caller's search for a variable name fails the case.
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) return "(cannot capture standard error)";
  // Flushing before the redirect keeps earlier text out of the capture. Flushing after init makes
  // sure init's text reaches the file before fd 2 is restored.
  std::fflush(stderr);
  // The original standard error is saved on a spare descriptor so it can be put back onto fd 2
  // afterwards.
  const int saved = dup(2);
  dup2(fileno(capture), 2);
  init();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  // Rewinds before reading, because the write position sits at the end of what init wrote.
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

TEST(FakeKnobs, AMalformedKnobIsRefusedAtInitialisation) {
  struct Scenario {
    Knobs knobs;
    const char* refused;  // the variable the message must name
    uint32_t gpus;        // GPUs listed once the refused variable is gone
  };
  // gpus is 1, the fake's default, unless a separate GPU knob survives the removal: 3 for the
  // partitions case and 2 for the misspelt name. An unknown KIV_FAKE_ name is refused just like a
  // bad value.
  const Scenario scenarios[] = {
      {{{"KIV_FAKE_GPUS", "two"}}, "KIV_FAKE_GPUS", 1},
      {{{"KIV_FAKE_GPUS", "129"}}, "KIV_FAKE_GPUS", 1},
      {{{"KIV_FAKE_GPUS", ""}}, "KIV_FAKE_GPUS", 1},
      {{{"KIV_FAKE_GPUS", "3"}, {"KIV_FAKE_PARTITIONS", "0"}}, "KIV_FAKE_PARTITIONS", 3},
      {{{"KIV_FAKE_FAIL", "jovsmi_get_gpu_asic_info"}}, "KIV_FAKE_FAIL", 1},
      {{{"KIV_FAKE_FAIL", "jovsmi_get_asic_info=2"}}, "KIV_FAKE_FAIL", 1},
      {{{"KIV_FAKE_FAIL", "jovsmi_get_gpu_asic_info=JOVSMI_STATUS_BUSY"}}, "KIV_FAKE_FAIL", 1},
      {{{"KIV_FAKE_FAIL", "jovsmi_get_gpu_asic_info=4294967296"}}, "KIV_FAKE_FAIL", 1},
      {{{"KIV_FAKE_UNFILLED", "get_gpu_metrics_info"}}, "KIV_FAKE_UNFILLED", 1},
      {{{"KIV_FAKE_LONG_STRINGS", "yes"}}, "KIV_FAKE_LONG_STRINGS", 1},
      {{{"KIV_FAKE_GFXCLKS", "1000,1010,1020"}}, "KIV_FAKE_GFXCLKS", 1},
      {{{"KIV_FAKE_GFXCLKS", "1,2,3,4,5,6,7,8,9"}}, "KIV_FAKE_GFXCLKS", 1},
      {{{"KIV_FAKE_GFXCLKS", "1,2,3,4,5,6,7,65536"}}, "KIV_FAKE_GFXCLKS", 1},
      {{{"KIV_FAKE_GFXCLK_HOLES", "9"}}, "KIV_FAKE_GFXCLK_HOLES", 1},
      {{{"KIV_FAKE_CPER_COUNT", "-2"}}, "KIV_FAKE_CPER_COUNT", 1},
      {{{"KIV_FAKE_CPER_QFID", "7 "}}, "KIV_FAKE_CPER_QFID", 1},
      {{{"KIV_FAKE_CPER_LENGTH", "4294967296"}}, "KIV_FAKE_CPER_LENGTH", 1},
      {{{"KIV_FAKE_CPER_BYTES", "1e3"}}, "KIV_FAKE_CPER_BYTES", 1},
      {{{"KIV_FAKE_GPUS", "2"}, {"KIV_FAKE_GPU", "1"}}, "KIV_FAKE_GPU", 2},  // misspelt
  };
  for (const Scenario& s : scenarios) {
    // In every scenario the refused knob is the last one listed, so the trace names it.
    SCOPED_TRACE(s.knobs.back().first + "=\"" + s.knobs.back().second + "\"");
    in_child(s.knobs, [&s] {
      jovsmi_status_t st = JOVSMI_STATUS_SUCCESS;
      const std::string message = stderr_of([&st] { st = jovsmi_init(JOVSMI_INIT_JOV_GPUS); });
      EXPECT_NE(st, JOVSMI_STATUS_SUCCESS);
      // The message must name the refused variable followed by '=', not just mention the knob
      // prefix.
      EXPECT_NE(message.find(std::string(s.refused) + "="), std::string::npos) << message;
      uint32_t sockets = 0;
      // A null array asks only for the count. INIT_ERROR here shows the refused init left no
      // usable state behind.
      EXPECT_EQ(jovsmi_get_socket_handles(&sockets, nullptr), JOVSMI_STATUS_INIT_ERROR)
          << "a refused initialisation left the library half set up";
      // The session's constructor throws when init is refused. Its standard error is captured and
      // dropped to keep the log quiet.
      stderr_of([] { EXPECT_THROW(SmiSession session, KivException); });

      // The variables are read when the library is initialised, not when it is loaded.
      unsetenv(s.refused);
      // Succeeds once the refused variable is gone, so the earlier refusal does not block a later
      // init in the same process.
      ASSERT_EQ(jovsmi_init(JOVSMI_INIT_JOV_GPUS), JOVSMI_STATUS_SUCCESS);
      EXPECT_EQ(jovsmi_get_socket_handles(&sockets, nullptr), JOVSMI_STATUS_SUCCESS);
      EXPECT_EQ(sockets, s.gpus);
      // No session owns this init, so it is shut down by hand.
      jovsmi_shut_down();
    });
  }
}

TEST(FakeKnobs, AKnobOfTheParentNeverReachesAScenario) {
  // Set in this process only while the case runs.
  struct ParentKnobs {
    ParentKnobs() {
      // If these reached the child, three GPUs would change the count, and the unknown knob would
      // be refused at init, as the misspelt case shows.
      setenv("KIV_FAKE_GPUS", "3", 1);
      setenv("KIV_FAKE_NOT_A_KNOB", "1", 1);
    }
    ~ParentKnobs() {
      unsetenv("KIV_FAKE_GPUS");
      unsetenv("KIV_FAKE_NOT_A_KNOB");
    }
  } parent_knobs;
  with_fake({{"KIV_FAKE_PARTITIONS", "2"}}, [](KivMetricFetcherImpl& fetcher) {
    kiv_field_value value = dirty_value();
    ASSERT_EQ(fetcher.fetch_smi_field(0, KIV_FI_GPU_COUNT, &value), KIV_ST_OK);
    // The count is 2 because one default GPU with two partitions yields two entries. Three GPUs
    // from the parent would give a different count.
    EXPECT_EQ(value.value.l_int, 2) << "one GPU of two partitions";
  });
}

}  // namespace
