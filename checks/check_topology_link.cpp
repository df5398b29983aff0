// Checks of the topology query on a regular fake system: GPUs in clusters of four, chip-to-chip
// links inside a cluster and PCI Express links between clusters, every figure derived from the two
// GPU indexes so that each entry of the result can be recomputed. The program links no
// system-management library: the handle lookup, the library's topology and link functions and
// the metric fetcher are fakes defined below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivMetricFetcher.h"
#include "kiv_lib/impl/KivTopologyLinkImpl.h"
#include "kiv_lib/impl/SmiUtils.h"

using jov::kiv::KivMetricFetcher;
using jov::kiv::KivTopologyLinkImpl;

namespace {

constexpr uint32_t kGpusPerCluster = 4;
constexpr uint32_t kNoGpu = 0xFFFFFFFFu;
constexpr uint64_t kNotAvailable = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kNoLinkType = 0xFFFFFFFFu;

// Which of the four pair queries fails toward failing_peer.
enum class PairQuery { kAll, kWeight, kBandwidth, kLinkType, kP2p };

// Knobs of the fakes; SetUp restores every one of them.
uint32_t gpu_count = 8;               // fake GPUs, also the count the fake fetcher reports
uint32_t missing_gpu = kNoGpu;        // its handle lookup fails with a status other than not-found
uint32_t failing_peer = kNoGpu;       // pair queries toward it fail
PairQuery failing_query = PairQuery::kAll;
uint32_t forced_link_type = kNoLinkType;  // library link type reported for every pair, when set
jovsmi_status_t numa_status = JOVSMI_STATUS_SUCCESS;
kiv_status_t count_status = KIV_ST_OK;    // what the GPU-count fetch answers

uint32_t weight_of(uint32_t gpu, uint32_t peer) { return 1000 * (gpu + 1) + peer; }
bool same_cluster(uint32_t gpu, uint32_t peer) {
  return gpu / kGpusPerCluster == peer / kGpusPerCluster;
}

jovsmi_processor_handle handle_of(uint32_t gpu) {
  return reinterpret_cast<jovsmi_processor_handle>(static_cast<uintptr_t>(gpu) + 1);
}
uint32_t gpu_of(jovsmi_processor_handle handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle) - 1);
}

// A failing pair query scribbles on its outputs first: the component must not keep any of it.
bool fails(jovsmi_processor_handle dst, PairQuery query) {
  return gpu_of(dst) == failing_peer && (failing_query == PairQuery::kAll || failing_query == query);
}

class FakeMetricFetcher : public KivMetricFetcher {
 public:
  kiv_status_t acquire_smi_handle(KivFieldKey) override { return KIV_ST_OK; }
  kiv_status_t delete_smi_handle(KivFieldKey) override { return KIV_ST_OK; }
  kiv_status_t fetch_smi_field(uint32_t, kiv_field_t field, kiv_field_value* value) override {
    if (field != KIV_FI_GPU_COUNT) return KIV_ST_NOT_SUPPORTED;
    if (count_status != KIV_ST_OK) return count_status;
    value->status = 0;
    value->type = INTEGER;
    value->value.l_int = gpu_count;
    return KIV_ST_OK;
  }
  kiv_status_t bulk_fetch_smi_fields(kiv_gpu_field_t*, uint32_t,
                                     std::vector<kiv_gpu_field_value_t>&) override {
    return KIV_ST_NOT_SUPPORTED;
  }
};

}  // namespace

// ---- the fakes beneath the component --------------------------------------------------------

namespace jov {
namespace kiv {

jovsmi_status_t get_processor_handle_from_id(uint32_t gpu_id, jovsmi_processor_handle* processor_handle) {
  if (gpu_id >= gpu_count || gpu_id == missing_gpu) return JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS;
  *processor_handle = handle_of(gpu_id);
  return JOVSMI_STATUS_SUCCESS;
}

}  // namespace kiv
}  // namespace jov

extern "C" {

jovsmi_status_t jovsmi_topo_get_numa_node_number(jovsmi_processor_handle processor_handle,
                                                 uint32_t* numa_node) {
  *numa_node = gpu_of(processor_handle) / kGpusPerCluster;
  return numa_status;
}

jovsmi_status_t jovsmi_topo_get_link_weight(jovsmi_processor_handle src, jovsmi_processor_handle dst,
                                            uint64_t* weight) {
  if (fails(dst, PairQuery::kWeight)) {
    *weight = 7;
    return JOVSMI_STATUS_NOT_SUPPORTED;
  }
  *weight = weight_of(gpu_of(src), gpu_of(dst));
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_minmax_bandwidth_between_processors(jovsmi_processor_handle src,
                                                               jovsmi_processor_handle dst,
                                                               uint64_t* min_bandwidth,
                                                               uint64_t* max_bandwidth) {
  if (fails(dst, PairQuery::kBandwidth)) {
    *min_bandwidth = 8;  // a partial write: only one of the two figures
    return JOVSMI_STATUS_NOT_SUPPORTED;
  }
  *min_bandwidth = 10ull * weight_of(gpu_of(src), gpu_of(dst));
  *max_bandwidth = 20ull * weight_of(gpu_of(src), gpu_of(dst));
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_topo_get_link_type(jovsmi_processor_handle src, jovsmi_processor_handle dst,
                                          uint64_t* hops, jovsmi_link_type_t* type) {
  if (fails(dst, PairQuery::kLinkType)) {
    *hops = 3;
    *type = JOVSMI_LINK_TYPE_PCIE;
    return JOVSMI_STATUS_NOT_SUPPORTED;
  }
  const bool near = same_cluster(gpu_of(src), gpu_of(dst));
  *hops = near ? 1 : 2;
  *type = near ? JOVSMI_LINK_TYPE_TORV : JOVSMI_LINK_TYPE_PCIE;
  if (forced_link_type != kNoLinkType) *type = static_cast<jovsmi_link_type_t>(forced_link_type);
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_is_P2P_accessible(jovsmi_processor_handle src, jovsmi_processor_handle dst,
                                         bool* accessible) {
  if (fails(dst, PairQuery::kP2p)) {
    *accessible = true;
    return JOVSMI_STATUS_NOT_SUPPORTED;
  }
  *accessible = same_cluster(gpu_of(src), gpu_of(dst));
  return JOVSMI_STATUS_SUCCESS;
}

// No case asks for link states.
jovsmi_status_t jovsmi_get_gpu_torv_link_status(jovsmi_processor_handle, jovsmi_torv_link_status_t*) {
  return JOVSMI_STATUS_NOT_SUPPORTED;
}

}  // extern "C"

namespace {

bool all_zero(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

void ExpectNotAvailable(const kiv_topology_link_info_t& link) {
  EXPECT_EQ(link.weight, kNotAvailable);
  EXPECT_EQ(link.min_bandwidth, kNotAvailable);
  EXPECT_EQ(link.max_bandwidth, kNotAvailable);
  EXPECT_EQ(link.hops, kNotAvailable);
  EXPECT_EQ(link.link_type, KIV_IOLINK_TYPE_UNDEFINED);
  EXPECT_FALSE(link.is_p2p_accessible);
}

// The figures the fake system gives from gpu to peer.
void ExpectExact(const kiv_topology_link_info_t& link, uint32_t gpu, uint32_t peer) {
  const bool near = same_cluster(gpu, peer);
  EXPECT_EQ(link.gpu_index, peer);
  EXPECT_EQ(link.weight, weight_of(gpu, peer));
  EXPECT_EQ(link.min_bandwidth, 10ull * weight_of(gpu, peer));
  EXPECT_EQ(link.max_bandwidth, 20ull * weight_of(gpu, peer));
  EXPECT_EQ(link.hops, near ? 1u : 2u);
  EXPECT_EQ(link.link_type, near ? KIV_IOLINK_TYPE_TORV : KIV_IOLINK_TYPE_PCIEXPRESS);
  EXPECT_EQ(link.is_p2p_accessible, near);
}

class KivTopologyLinkTest : public ::testing::Test {
 protected:
  KivTopologyLinkTest() : topology_(nullptr, std::make_shared<FakeMetricFetcher>()) {}

  void SetUp() override {
    gpu_count = 8;
    missing_gpu = kNoGpu;
    failing_peer = kNoGpu;
    failing_query = PairQuery::kAll;
    forced_link_type = kNoLinkType;
    numa_status = JOVSMI_STATUS_SUCCESS;
    count_status = KIV_ST_OK;
  }

  // The query on a record filled with a byte pattern; nothing beyond the count may survive.
  kiv_status_t query(uint32_t gpu, kiv_device_topology_t* record) {
    std::memset(record, 0xA5, sizeof(*record));
    const kiv_status_t status = topology_.kiv_device_topology_get(gpu, record);
    const uint32_t valid = std::min<uint32_t>(record->num_of_gpus, KIV_MAX_NUM_DEVICES);
    for (uint32_t i = valid; i < KIV_MAX_NUM_DEVICES; ++i) {
      EXPECT_TRUE(all_zero(&record->link_infos[i], sizeof(record->link_infos[i])))
          << "entry " << i << " beyond the count";
    }
    return status;
  }

  KivTopologyLinkImpl topology_;
};

TEST_F(KivTopologyLinkTest, ReportsLinksOfTheRequestedGpu) {
  for (uint32_t g = 0; g < gpu_count; ++g) {
    SCOPED_TRACE(::testing::Message() << "gpu " << g);
    kiv_device_topology_t r;
    ASSERT_EQ(query(g, &r), KIV_ST_OK);
    ASSERT_EQ(r.num_of_gpus, gpu_count);
    EXPECT_EQ(r.numa_node, g / kGpusPerCluster);
    for (uint32_t p = 0; p < gpu_count; ++p) {
      SCOPED_TRACE(::testing::Message() << "peer " << p);
      EXPECT_EQ(r.link_infos[p].gpu_index, p);
      if (p == g) {
        ExpectNotAvailable(r.link_infos[p]);
      } else {
        ExpectExact(r.link_infos[p], g, p);
      }
    }
  }
}

TEST_F(KivTopologyLinkTest, ReportsFailedLookups) {
  kiv_device_topology_t r;
  failing_peer = 5;
  ASSERT_EQ(query(0, &r), KIV_ST_OK);
  ExpectNotAvailable(r.link_infos[5]);
  EXPECT_EQ(r.link_infos[4].weight, weight_of(0, 4));
  EXPECT_EQ(r.link_infos[4].weight, 1004u);
  EXPECT_EQ(r.link_infos[6].weight, 1006u);

  failing_peer = kNoGpu;
  missing_gpu = 5;
  EXPECT_EQ(query(0, &r), KIV_ST_NOT_FOUND);
  // The walk stops at the failed peer: the earlier entries stay, the later ones stay cleared.
  EXPECT_EQ(r.num_of_gpus, gpu_count);
  ExpectExact(r.link_infos[4], 0, 4);
  kiv_topology_link_info_t only_index;
  std::memset(&only_index, 0, sizeof(only_index));
  only_index.gpu_index = 5;
  EXPECT_EQ(std::memcmp(&r.link_infos[5], &only_index, sizeof(only_index)), 0) << "entry 5 holds only its index";
  EXPECT_TRUE(all_zero(&r.link_infos[6], sizeof(r.link_infos[6])));
}

TEST_F(KivTopologyLinkTest, FailingPairQuerySpoilsOnlyItsOwnFigures) {
  // GPU 4 and peer 5 share a cluster, so every figure differs from its failure value.
  const uint32_t gpu = 4, peer = 5;
  const PairQuery rows[] = {PairQuery::kWeight, PairQuery::kBandwidth, PairQuery::kLinkType, PairQuery::kP2p};
  for (PairQuery row : rows) {
    SCOPED_TRACE(::testing::Message() << "failing query " << static_cast<int>(row));
    failing_peer = peer;
    failing_query = row;
    kiv_device_topology_t r;
    ASSERT_EQ(query(gpu, &r), KIV_ST_OK);
    const kiv_topology_link_info_t& link = r.link_infos[peer];
    const uint64_t weight = weight_of(gpu, peer);
    EXPECT_EQ(link.gpu_index, peer);
    EXPECT_EQ(link.weight, row == PairQuery::kWeight ? kNotAvailable : weight);
    EXPECT_EQ(link.min_bandwidth, row == PairQuery::kBandwidth ? kNotAvailable : 10 * weight);
    EXPECT_EQ(link.max_bandwidth, row == PairQuery::kBandwidth ? kNotAvailable : 20 * weight);
    EXPECT_EQ(link.hops, row == PairQuery::kLinkType ? kNotAvailable : 1u);
    EXPECT_EQ(link.link_type, row == PairQuery::kLinkType ? KIV_IOLINK_TYPE_UNDEFINED : KIV_IOLINK_TYPE_TORV);
    EXPECT_EQ(link.is_p2p_accessible, row != PairQuery::kP2p);
    // Nothing of a failure carries over to the next peer, within the cluster or across.
    ExpectExact(r.link_infos[6], gpu, 6);
    ExpectExact(r.link_infos[3], gpu, 3);
  }
}

TEST_F(KivTopologyLinkTest, MapsLibraryLinkTypes) {
  struct Row {
    uint32_t library;
    kiv_topology_link_type_t expected;
  };
  const Row rows[] = {
      {JOVSMI_LINK_TYPE_INTERNAL, KIV_IOLINK_TYPE_UNDEFINED},
      {JOVSMI_LINK_TYPE_PCIE, KIV_IOLINK_TYPE_PCIEXPRESS},
      {JOVSMI_LINK_TYPE_TORV, KIV_IOLINK_TYPE_TORV},
      {JOVSMI_LINK_TYPE_NOT_APPLICABLE, KIV_IOLINK_TYPE_UNDEFINED},
      {JOVSMI_LINK_TYPE_UNKNOWN, KIV_IOLINK_TYPE_UNDEFINED},
      {JOVSMI_LINK_TYPE_NUMA, KIV_IOLINK_TYPE_UNDEFINED},
      {JOVSMI_LINK_TYPE_XNUMA, KIV_IOLINK_TYPE_UNDEFINED},
      {77, KIV_IOLINK_TYPE_UNDEFINED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "library link type " << row.library);
    forced_link_type = row.library;
    kiv_device_topology_t r;
    ASSERT_EQ(query(0, &r), KIV_ST_OK);
    for (uint32_t p = 1; p < gpu_count; ++p) {
      EXPECT_EQ(r.link_infos[p].link_type, row.expected) << "peer " << p;
    }
  }
}

TEST_F(KivTopologyLinkTest, RejectsUnknownGpu) {
  kiv_device_topology_t r;
  EXPECT_EQ(query(gpu_count, &r), KIV_ST_NOT_FOUND);
  EXPECT_TRUE(all_zero(&r, sizeof(r)));

  // A requested GPU whose NUMA node cannot be read is refused the same way.
  numa_status = JOVSMI_STATUS_API_FAILED;
  EXPECT_EQ(query(1, &r), KIV_ST_NOT_FOUND);
  EXPECT_TRUE(all_zero(&r, sizeof(r)));
}

TEST_F(KivTopologyLinkTest, RejectsMoreGpusThanTheResultHolds) {
  kiv_device_topology_t r;
  gpu_count = 128;
  ASSERT_EQ(query(0, &r), KIV_ST_OK);
  ASSERT_EQ(r.num_of_gpus, 128u);
  EXPECT_EQ(r.link_infos[127].weight, 1127u);

  gpu_count = 129;
  EXPECT_EQ(query(0, &r), KIV_ST_MAX_LIMIT);
  EXPECT_TRUE(all_zero(&r, sizeof(r))) << "a refused count leaves the record cleared";
}

TEST_F(KivTopologyLinkTest, FailedCountFetchPassesItsStatusThrough) {
  for (kiv_status_t failure : {KIV_ST_NO_DATA, KIV_ST_NOT_FOUND, KIV_ST_UNKNOWN_ERROR}) {
    SCOPED_TRACE(::testing::Message() << "fetch status " << failure);
    count_status = failure;
    kiv_device_topology_t r;
    EXPECT_EQ(query(0, &r), failure);
    EXPECT_TRUE(all_zero(&r, sizeof(r)));
  }
}

}  // namespace
