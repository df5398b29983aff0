// Checks of KIV_FI_GPU_PARTITION_COUNT: the single fetch of a physical GPU reports the partition
// count that the device access layer derives from the library's accelerator partition profile.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_lib/impl/KivMetricFetcherImpl.h"
#include "kiv_lib/impl/SmiUtils.h"

using jov::kiv::KivMetricFetcherImpl;
using jov::kiv::reset_flat_gpu_table;

namespace {

// Fakes the library's socket, processor and partition-profile queries over the global socket list,
// then fetches KIV_FI_GPU_PARTITION_COUNT through KivMetricFetcherImpl by flat GPU index and
// compares the status, type and count it reports. add_gpu and add_gpu_with_profile_status each
// append one socket whose processor records double as handles. The socket list and the fetcher's
// flat GPU table are both cleared in SetUp and again before each table row, so GPU indices always
// start at the first socket of the current case.
struct FakeProcessor {
  jovsmi_status_t profile_status;
  jovsmi_accelerator_partition_profile_t profile;
  uint32_t partition_id;
};

// A socket's handle is the address of its list, a processor's the address of its record. A deque
// keeps both addresses stable while sockets are added.
std::deque<std::vector<FakeProcessor>> g_sockets;

std::vector<FakeProcessor>& add_gpu(jovsmi_accelerator_partition_type_t type,
                                    uint32_t num_partitions) {
  // Every processor of the new socket gets the same profile type and count, and partition ids 0 to
  // n-1 in order; callers may edit the returned records afterwards to build odd profiles.
  g_sockets.emplace_back(num_partitions);
  std::vector<FakeProcessor>& socket = g_sockets.back();
  for (uint32_t p = 0; p < num_partitions; ++p) {
    std::memset(&socket[p], 0, sizeof(socket[p]));
    socket[p].profile_status = JOVSMI_STATUS_SUCCESS;
    socket[p].profile.profile_type = type;
    socket[p].profile.num_partitions = num_partitions;
    socket[p].partition_id = p;
  }
  return socket;
}

void add_gpu_with_profile_status(jovsmi_status_t status) {
  g_sockets.emplace_back(1);
  // One processor whose profile query returns `status` and writes nothing; all its other fields
  // stay zero.
  std::memset(&g_sockets.back()[0], 0, sizeof(FakeProcessor));
  g_sockets.back()[0].profile_status = status;
}

}  // namespace

extern "C" {

jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                          jovsmi_socket_handle* socket_handles) {
  // With a null array only the count is reported; otherwise handles are written up to the lesser
  // of the caller's capacity and the socket count, and the full count is reported either way.
  if (socket_handles != nullptr) {
    for (uint32_t i = 0; i < *socket_count && i < g_sockets.size(); ++i) {
      socket_handles[i] = &g_sockets[i];
    }
  }
  *socket_count = static_cast<uint32_t>(g_sockets.size());
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_processor_handles(jovsmi_socket_handle socket_handle,
                                             uint32_t* processor_count,
                                             jovsmi_processor_handle* processor_handles) {
  // The handle is the address of a socket in g_sockets, which a deque keeps valid while later
  // sockets are added.
  std::vector<FakeProcessor>& socket = *static_cast<std::vector<FakeProcessor>*>(socket_handle);
  if (processor_handles != nullptr) {
    for (uint32_t i = 0; i < *processor_count && i < socket.size(); ++i) {
      processor_handles[i] = &socket[i];
    }
  }
  *processor_count = static_cast<uint32_t>(socket.size());
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_processor_type(jovsmi_processor_handle /*processor_handle*/,
                                          jovsmi_processor_type_t* processor_type) {
  *processor_type = JOVSMI_PROCESSOR_TYPE_JOV_GPU;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile(
    jovsmi_processor_handle processor_handle, jovsmi_accelerator_partition_profile_t* profile,
    uint32_t* partition_id) {
  const FakeProcessor& processor = *static_cast<FakeProcessor*>(processor_handle);
  // A failing status returns before the outputs are touched, as the fake's contract for an
  // unpartitionable or broken GPU.
  if (processor.profile_status != JOVSMI_STATUS_SUCCESS) return processor.profile_status;
  *profile = processor.profile;
  *partition_id = processor.partition_id;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_gpu_metrics_info(jovsmi_processor_handle /*processor_handle*/,
                                            jovsmi_gpu_metrics_t* metrics) {
  std::memset(metrics, 0, sizeof(*metrics));
  // Metrics info always reports num_partition as 0xFFFF, which matches no expected count, so a
  // count taken from this call instead of the profile would fail the checks.
  metrics->num_partition = 0xFFFF;
  return JOVSMI_STATUS_SUCCESS;
}

}  // extern "C"

namespace {

class PartitionCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sockets.clear();
    reset_flat_gpu_table();
  }

  kiv_status_t fetch(uint32_t gpu, kiv_field_value* value) {
    // Zeroing first means field_id, type and l_int can only match if the fetcher wrote them.
    std::memset(value, 0, sizeof(*value));
    return fetcher_.fetch_smi_field(gpu, KIV_FI_GPU_PARTITION_COUNT, value);
  }

  KivMetricFetcherImpl fetcher_;
};

TEST_F(PartitionCountTest, ReportsTheCountOfEachGpu) {
  add_gpu(JOVSMI_ACCELERATOR_PARTITION_SPX, 1);
  add_gpu(JOVSMI_ACCELERATOR_PARTITION_DPX, 2);
  add_gpu(JOVSMI_ACCELERATOR_PARTITION_CPX, 8);
  // Sockets of 1, 2 and 8 processors give flat indices 0, 1 to 2 and 3 to 10; each index expects
  // its own socket's processor count.
  const int64_t expected[] = {1, 2, 2, 8, 8, 8, 8, 8, 8, 8, 8};
  for (uint32_t gpu = 0; gpu < 11; ++gpu) {
    kiv_field_value value;
    EXPECT_EQ(fetch(gpu, &value), KIV_ST_OK) << "GPU " << gpu;
    EXPECT_EQ(value.status, JOVSMI_STATUS_SUCCESS) << "GPU " << gpu;
    EXPECT_EQ(value.type, INTEGER) << "GPU " << gpu;
    EXPECT_EQ(value.value.l_int, expected[gpu]) << "GPU " << gpu;
  }
}

// One socket per row; every processor of the socket is fetched.
struct SocketRow {
  const char* name;
  std::function<void()> add_socket;
  uint32_t gpus;
  kiv_status_t status;
  uint32_t value_status;
  // Expected l_int; rows whose value_status is a failure expect 0, the value left by fetch's
  // zeroing.
  int64_t count;  // when value_status is success
};

TEST_F(PartitionCountTest, OneSocketProfiles) {
  const SocketRow rows[] = {
      {"SPX has one partition", [] { add_gpu(JOVSMI_ACCELERATOR_PARTITION_SPX, 1); }, 1,
       KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 1},
      {"a GPU that cannot be partitioned has one",
       [] { add_gpu_with_profile_status(JOVSMI_STATUS_NOT_SUPPORTED); }, 1, KIV_ST_OK,
       JOVSMI_STATUS_SUCCESS, 1},
      {"a profile without a count counts the socket's processors",
       [] {
         // With the profile count set to 0xFFFFFFFF on all four processors, the expected count
         // falls back to the socket's 4 processors.
         for (FakeProcessor& p : add_gpu(JOVSMI_ACCELERATOR_PARTITION_QPX, 4)) {
           p.profile.num_partitions = 0xFFFFFFFF;
         }
       },
       4, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 4},
      {"a profile count of 0 counts the socket's processors",
       [] {
         // A count of 0 likewise falls back to the socket's 2 processors.
         for (FakeProcessor& p : add_gpu(JOVSMI_ACCELERATOR_PARTITION_DPX, 2)) {
           p.profile.num_partitions = 0;
         }
       },
       2, KIV_ST_OK, JOVSMI_STATUS_SUCCESS, 2},
      {"a failed profile query", [] { add_gpu_with_profile_status(JOVSMI_STATUS_UNKNOWN_ERROR); },
       1, KIV_ST_SMI_ERROR, JOVSMI_STATUS_UNKNOWN_ERROR, 0},
      {"a first processor that is not partition 0",
       [] {
         // Swapping the ids makes the socket's first processor claim partition 1, which the
         // fetcher reports as UNEXPECTED_DATA with an SMI error for both GPUs.
         std::vector<FakeProcessor>& socket = add_gpu(JOVSMI_ACCELERATOR_PARTITION_DPX, 2);
         socket[0].partition_id = 1;
         socket[1].partition_id = 0;
       },
       2, KIV_ST_SMI_ERROR, JOVSMI_STATUS_UNEXPECTED_DATA, 0},
  };
  for (const SocketRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty socket list and flat table, so GPUs 0 to gpus-1 address only
    // this row's socket.
    g_sockets.clear();
    reset_flat_gpu_table();
    row.add_socket();
    for (uint32_t gpu = 0; gpu < row.gpus; ++gpu) {
      kiv_field_value value;
      EXPECT_EQ(fetch(gpu, &value), row.status) << "GPU " << gpu;
      EXPECT_EQ(value.field_id, KIV_FI_GPU_PARTITION_COUNT) << "GPU " << gpu;
      EXPECT_EQ(static_cast<uint32_t>(value.status), row.value_status) << "GPU " << gpu;
      EXPECT_EQ(value.type, INTEGER) << "GPU " << gpu;
      EXPECT_EQ(value.value.l_int, row.count) << "GPU " << gpu;
    }
  }
}

}  // namespace
