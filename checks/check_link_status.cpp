// Checks of the link-status query and of the topology query's handling of an absent GPU. The
// program links no system-management library: the device access layer's handle lookup, the
// library's topology and link functions and the metric fetcher are fakes defined below, all
// steered by one table of fake GPUs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/KivMetricFetcher.h"
#include "kiv_lib/impl/KivTopologyLinkImpl.h"
#include "kiv_lib/impl/SmiUtils.h"

using jov::kiv::KivMetricFetcher;
using jov::kiv::KivTopologyLinkImpl;

namespace {

// One fake GPU; its position in g_queries is its GPU index.
struct LinkQuery {
  jovsmi_status_t status;     // what the link-status query returns
  bool writes_output;         // whether the link-status query copies output to the caller
  // Copied to the caller only when writes_output is set, so a row can pair any status with any
  // record, even one that claims more links than it holds.
  jovsmi_torv_link_status_t output;
  bool available;             // whether the GPU has a processor handle
  // What the handle lookup answers for a GPU that is not available.
  jovsmi_status_t lookup_failure = JOVSMI_STATUS_NOT_FOUND;
};

// Each case assigns the whole table before it builds the component.
std::vector<LinkQuery> g_queries;

// Gives the component its GPU count and nothing else: the count field reads the size of g_queries
// at the moment of the fetch, so the table alone decides how many GPUs are walked. Every other
// field is refused as not supported.
class FakeMetricFetcher : public KivMetricFetcher {
 public:
  // A count_status other than KIV_ST_OK makes the GPU-count fetch fail with it.
  explicit FakeMetricFetcher(kiv_status_t count_status = KIV_ST_OK) : count_status_(count_status) {}

  // Acquiring and releasing a handle keep no state and succeed for every key.
  kiv_status_t acquire_smi_handle(KivFieldKey) override { return KIV_ST_OK; }
  kiv_status_t delete_smi_handle(KivFieldKey) override { return KIV_ST_OK; }
  // The GPU index argument is ignored; the count is the same whichever index asks.
  kiv_status_t fetch_smi_field(uint32_t, kiv_field_t field, kiv_field_value* value) override {
    if (field != KIV_FI_GPU_COUNT) return KIV_ST_NOT_SUPPORTED;
    if (count_status_ != KIV_ST_OK) return count_status_;
    value->field_id = KIV_FI_GPU_COUNT;
    value->status = 0;
    value->type = INTEGER;
    // Read at fetch time, so 129 rows yield 129 and trip the 128-GPU limit checked in
    // AcceptsAtMost128Gpus.
    value->value.l_int = static_cast<int64_t>(g_queries.size());
    return KIV_ST_OK;
  }
  // Bulk fetches are refused outright, so callers get only single-field answers.
  kiv_status_t bulk_fetch_smi_fields(kiv_gpu_field_t*, uint32_t,
                                     std::vector<kiv_gpu_field_value_t>&) override {
    return KIV_ST_NOT_SUPPORTED;
  }

 private:
  // Fixed at construction; query_link_status builds a new fetcher per call, so each call picks its
  // own failure.
  kiv_status_t count_status_;
};

// Builds a record whose total_links equals the number of states given, with the states in order
// and every other byte zero; {DISABLE, UP, DOWN} gives total_links 3 and status[0..2] set.
jovsmi_torv_link_status_t make_links(std::initializer_list<jovsmi_torv_link_status_type_t> states) {
  jovsmi_torv_link_status_t links;
  // Zeroing first keeps the states past total_links and any padding at zero.
  std::memset(&links, 0, sizeof(links));
  // A failed EXPECT does not stop the function: total_links still records the full list length
  // even though the loop below stores no more than the array holds.
  EXPECT_LE(states.size(), static_cast<size_t>(JOVSMI_MAX_NUM_TORV_LINKS)) << "make_links: too many states";
  links.total_links = static_cast<uint32_t>(states.size());
  uint32_t k = 0;
  for (jovsmi_torv_link_status_type_t s : states) {
    // Stops at the array bound so an over-long list cannot write past status.
    if (k == JOVSMI_MAX_NUM_TORV_LINKS) break;
    links.status[k++] = s;
  }
  return links;
}

// Compares every byte, padding included; a size of 0 counts as all zero.
bool all_zero(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Whatever the record held before, nothing beyond the counts may survive the query.
void ExpectClearedBeyondCounts(const kiv_link_status_t& record) {
  // Clamps the count into 0..KIV_MAX_NUM_DEVICES so an unwritten or negative count cannot index
  // outside gpus; a count that reads negative clamps to 0, and then every entry must be zero.
  const int32_t gpus = std::max(0, std::min<int32_t>(record.num_of_gpus, KIV_MAX_NUM_DEVICES));
  for (int32_t i = 0; i < gpus; ++i) {
    const kiv_gpu_link_status_t& gpu = record.gpus[i];
    const uint32_t links = std::min<uint32_t>(gpu.num_of_links, KIV_MAX_NUM_GPU_LINKS);
    // With the 0xA5 fill from query_link_status, any state past the link count that the query left
    // untouched fails here.
    for (uint32_t k = links; k < KIV_MAX_NUM_GPU_LINKS; ++k) {
      EXPECT_EQ(gpu.link_states[k], 0u) << "gpu " << i << " state " << k << " beyond the link count";
    }
  }
  // Entries past the GPU count must be zero in every byte, padding included.
  for (int32_t i = gpus; i < KIV_MAX_NUM_DEVICES; ++i) {
    EXPECT_TRUE(all_zero(&record.gpus[i], sizeof(record.gpus[i]))) << "gpu " << i << " beyond the count";
  }
}

// Runs the link-status query on a record filled with a byte pattern.
std::unique_ptr<kiv_link_status_t> query_link_status(kiv_status_t* status,
                                                     kiv_status_t count_status = KIV_ST_OK) {
  // A fresh component per call, with a null first argument and a fetcher whose count fetch fails
  // with count_status unless that is KIV_ST_OK.
  KivTopologyLinkImpl topology(nullptr, std::make_shared<FakeMetricFetcher>(count_status));
  // Plain new leaves the record uninitialized; the fill below gives it known non-zero content.
  std::unique_ptr<kiv_link_status_t> record(new kiv_link_status_t);
  // A byte the query fails to clear then shows up in the checks instead of passing because memory
  // happened to be zero.
  std::memset(record.get(), 0xA5, sizeof(*record));
  *status = topology.kiv_link_status_get(record.get());
  // Runs on every outcome, failures included.
  ExpectClearedBeyondCounts(*record);
  return record;
}

std::unique_ptr<kiv_link_status_t> get_link_status() {
  // Starts at a value other than KIV_ST_OK so a query that never sets the status fails the check.
  kiv_status_t status = KIV_ST_UNKNOWN_ERROR;
  std::unique_ptr<kiv_link_status_t> record = query_link_status(&status);
  EXPECT_EQ(status, KIV_ST_OK);
  return record;
}

// Lookup and link query both succeed and output is copied; lookup_failure keeps its default
// NOT_FOUND, which matters only once available is cleared.
LinkQuery available_gpu(jovsmi_torv_link_status_t output) {
  return LinkQuery{JOVSMI_STATUS_SUCCESS, true, output, true};
}

}  // namespace

// ---- the fakes beneath the component --------------------------------------------------------

namespace jov {
namespace kiv {

// Resolves a GPU index against g_queries: past the table reads NOT_FOUND, an unavailable row
// returns its lookup_failure, and any other row yields its own address as the handle, which the
// library functions below cast back. A handle stays valid only until the table is reassigned.
jovsmi_status_t get_processor_handle_from_id(uint32_t gpu_id, jovsmi_processor_handle* processor_handle) {
  if (gpu_id >= g_queries.size()) return JOVSMI_STATUS_NOT_FOUND;
  if (!g_queries[gpu_id].available) return g_queries[gpu_id].lookup_failure;
  *processor_handle = &g_queries[gpu_id];
  return JOVSMI_STATUS_SUCCESS;
}

}  // namespace kiv
}  // namespace jov

extern "C" {

// Returns the row's status whatever it is, after copying the row's output when writes_output is
// set, so a failing status can arrive with a filled, even nonsensical, record.
jovsmi_status_t jovsmi_get_gpu_torv_link_status(jovsmi_processor_handle processor_handle,
                                                jovsmi_torv_link_status_t* link_status) {
  const LinkQuery* gpu = static_cast<const LinkQuery*>(processor_handle);
  if (gpu->writes_output) *link_status = gpu->output;
  return gpu->status;
}

jovsmi_status_t jovsmi_topo_get_numa_node_number(jovsmi_processor_handle, uint32_t* numa_node) {
  *numa_node = 0;
  return JOVSMI_STATUS_SUCCESS;
}

// The 15 that the topology case expects for the available peer.
jovsmi_status_t jovsmi_topo_get_link_weight(jovsmi_processor_handle, jovsmi_processor_handle,
                                            uint64_t* weight) {
  *weight = 15;
  return JOVSMI_STATUS_SUCCESS;
}

jovsmi_status_t jovsmi_get_minmax_bandwidth_between_processors(jovsmi_processor_handle,
                                                               jovsmi_processor_handle,
                                                               uint64_t* min_bandwidth,
                                                               uint64_t* max_bandwidth) {
  *min_bandwidth = 1;
  *max_bandwidth = 2;
  return JOVSMI_STATUS_SUCCESS;
}

// One hop over a TORV link for every pair, read back as KIV_IOLINK_TYPE_TORV.
jovsmi_status_t jovsmi_topo_get_link_type(jovsmi_processor_handle, jovsmi_processor_handle,
                                          uint64_t* hops, jovsmi_link_type_t* type) {
  *hops = 1;
  *type = JOVSMI_LINK_TYPE_TORV;
  return JOVSMI_STATUS_SUCCESS;
}

// Every pair is P2P-accessible here, so a false flag can only come from how the component treats
// an absent GPU.
jovsmi_status_t jovsmi_is_P2P_accessible(jovsmi_processor_handle, jovsmi_processor_handle,
                                         bool* accessible) {
  *accessible = true;
  return JOVSMI_STATUS_SUCCESS;
}

}  // extern "C"

namespace {

// One GPU with three links: each library state must map to its own KIV state in the same order,
// with index 0 and TORV links.
TEST(KivLinkStatus, CopiesLinkStates) {
  g_queries = {available_gpu(make_links({JOVSMI_TORV_LINK_DISABLE, JOVSMI_TORV_LINK_UP, JOVSMI_TORV_LINK_DOWN}))};
  std::unique_ptr<kiv_link_status_t> r = get_link_status();
  ASSERT_EQ(r->num_of_gpus, 1);
  EXPECT_EQ(r->gpus[0].gpu_index, 0u);
  EXPECT_EQ(r->gpus[0].link_types, KIV_IOLINK_TYPE_TORV);
  ASSERT_EQ(r->gpus[0].num_of_links, 3u);
  EXPECT_EQ(r->gpus[0].link_states[0], KIV_LINK_STATE_DISABLED);
  EXPECT_EQ(r->gpus[0].link_states[1], KIV_LINK_STATE_UP);
  EXPECT_EQ(r->gpus[0].link_states[2], KIV_LINK_STATE_DOWN);
}

// Three GPUs whose link query fails, each differently, must report zero links while keeping their
// index and link type; the fourth, after them, must still get its link.
TEST(KivLinkStatus, FailedQueryReportsNoLinks) {
  jovsmi_torv_link_status_t garbage;
  // Every byte 0x5A and a total of 40 links: copied as it is, this would report states that were
  // never set.
  std::memset(&garbage, 0x5A, sizeof(garbage));
  garbage.total_links = 40;
  // A plausible record claiming eight links but holding one state, returned with UNEXPECTED_DATA.
  jovsmi_torv_link_status_t eight = make_links({JOVSMI_TORV_LINK_UP});
  eight.total_links = 8;
  jovsmi_torv_link_status_t zero;
  std::memset(&zero, 0, sizeof(zero));
  g_queries = {
      {JOVSMI_STATUS_API_FAILED, true, garbage, true},
      {JOVSMI_STATUS_UNEXPECTED_DATA, true, eight, true},
      {JOVSMI_STATUS_NO_PERM, false, zero, true},
      available_gpu(make_links({JOVSMI_TORV_LINK_UP})),
  };
  std::unique_ptr<kiv_link_status_t> r = get_link_status();
  ASSERT_EQ(r->num_of_gpus, 4);
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->gpus[i].gpu_index, i);
    EXPECT_EQ(r->gpus[i].link_types, KIV_IOLINK_TYPE_TORV);
    if (i < 3) {
      EXPECT_EQ(r->gpus[i].num_of_links, 0u);
    }
  }
  // Failures do not end the walk: the last GPU still reports its single link.
  ASSERT_EQ(r->gpus[3].num_of_links, 1u);
  EXPECT_EQ(r->gpus[3].link_states[0], KIV_LINK_STATE_UP);
}

// GPU 1's lookup fails with the default NOT_FOUND; it must still fill slot 1 with index 1 and zero
// links, while GPUs 0 and 2 keep their own states.
TEST(KivLinkStatus, UnavailableGpuReportsNoLinks) {
  LinkQuery absent = available_gpu(make_links({JOVSMI_TORV_LINK_UP}));
  absent.available = false;
  g_queries = {available_gpu(make_links({JOVSMI_TORV_LINK_UP})), absent,
               available_gpu(make_links({JOVSMI_TORV_LINK_DOWN}))};
  std::unique_ptr<kiv_link_status_t> r = get_link_status();
  ASSERT_EQ(r->num_of_gpus, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->gpus[i].gpu_index, i);
    EXPECT_EQ(r->gpus[i].link_types, KIV_IOLINK_TYPE_TORV);
  }
  ASSERT_EQ(r->gpus[0].num_of_links, 1u);
  EXPECT_EQ(r->gpus[0].link_states[0], KIV_LINK_STATE_UP);
  EXPECT_EQ(r->gpus[1].num_of_links, 0u);
  ASSERT_EQ(r->gpus[2].num_of_links, 1u);
  EXPECT_EQ(r->gpus[2].link_states[0], KIV_LINK_STATE_DOWN);
}

// The topology of GPU 0 when GPU 1 has no handle: the absent GPU's entry must read all ones for
// every figure, an undefined link type and no P2P access, while GPU 2 gets the library's fixed
// answers.
TEST(KivDeviceTopology, UnavailableGpuReadsNotAvailable) {
  LinkQuery gpu = available_gpu(make_links({}));
  LinkQuery absent = gpu;
  absent.available = false;
  g_queries = {gpu, absent, gpu};
  KivTopologyLinkImpl topology(nullptr, std::make_shared<FakeMetricFetcher>());
  // The parentheses value-initialize the record to zero, unlike the pattern-filled link-status
  // records.
  std::unique_ptr<kiv_device_topology_t> r(new kiv_device_topology_t());
  // The first argument names GPU 0 as the GPU whose links to the others are asked.
  ASSERT_EQ(topology.kiv_device_topology_get(0, r.get()), KIV_ST_OK);
  ASSERT_EQ(r->num_of_gpus, 3u);
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const kiv_topology_link_info_t& missing = r->link_infos[1];
  EXPECT_EQ(missing.gpu_index, 1u);
  EXPECT_EQ(missing.weight, kMax);
  EXPECT_EQ(missing.min_bandwidth, kMax);
  EXPECT_EQ(missing.max_bandwidth, kMax);
  EXPECT_EQ(missing.hops, kMax);
  EXPECT_EQ(missing.link_type, KIV_IOLINK_TYPE_UNDEFINED);
  EXPECT_FALSE(missing.is_p2p_accessible);
  EXPECT_EQ(r->link_infos[0].gpu_index, 0u);
  // GPU 0's entry about itself also reads the all-ones weight, not the library's 15.
  EXPECT_EQ(r->link_infos[0].weight, kMax);
  EXPECT_EQ(r->link_infos[2].gpu_index, 2u);
  EXPECT_EQ(r->link_infos[2].weight, 15u);
  EXPECT_EQ(r->link_infos[2].hops, 1u);
  EXPECT_EQ(r->link_infos[2].link_type, KIV_IOLINK_TYPE_TORV);
  EXPECT_TRUE(r->link_infos[2].is_p2p_accessible);
}

// A NOT_SUPPORTED status keeps a record the library did write: GPU 0 keeps its two disabled links,
// while GPU 1, whose query wrote nothing, reports zero.
TEST(KivLinkStatus, NotSupportedKeepsDisabledLinks) {
  jovsmi_torv_link_status_t zero;
  std::memset(&zero, 0, sizeof(zero));
  g_queries = {
      {JOVSMI_STATUS_NOT_SUPPORTED, true, make_links({JOVSMI_TORV_LINK_DISABLE, JOVSMI_TORV_LINK_DISABLE}), true},
      {JOVSMI_STATUS_NOT_SUPPORTED, false, zero, true},
  };
  std::unique_ptr<kiv_link_status_t> r = get_link_status();
  ASSERT_EQ(r->num_of_gpus, 2);
  ASSERT_EQ(r->gpus[0].num_of_links, 2u);
  EXPECT_EQ(r->gpus[0].link_states[0], KIV_LINK_STATE_DISABLED);
  EXPECT_EQ(r->gpus[0].link_states[1], KIV_LINK_STATE_DISABLED);
  EXPECT_EQ(r->gpus[1].num_of_links, 0u);
}

// A record claiming 32 links must be cut to the array size; the check that every state up to
// max_links reads UP holds only if that size is at most the eight states filled here.
TEST(KivLinkStatus, CapsLinkCountAtArraySize) {
  const jovsmi_torv_link_status_type_t up = JOVSMI_TORV_LINK_UP;
  jovsmi_torv_link_status_t links = make_links({up, up, up, up, up, up, up, up});
  links.total_links = 32;
  g_queries = {available_gpu(links)};
  const uint32_t max_links = JOVSMI_MAX_NUM_TORV_LINKS;
  std::unique_ptr<kiv_link_status_t> r = get_link_status();
  ASSERT_EQ(r->num_of_gpus, 1);
  ASSERT_EQ(r->gpus[0].num_of_links, max_links);
  for (uint32_t k = 0; k < max_links; ++k) {
    EXPECT_EQ(r->gpus[0].link_states[k], KIV_LINK_STATE_UP) << "link " << k;
  }
}

// A lookup failure other than not-found must not end the walk: the GPUs after it still have
// links to report, and an entry left cleared would read as GPU 0.
TEST(KivLinkStatus, FailedLookupListsGpuAndGoesOn) {
  // Unlike the unavailable GPU of UnavailableGpuReportsNoLinks, this lookup fails with API_FAILED
  // rather than NOT_FOUND.
  LinkQuery broken = available_gpu(make_links({JOVSMI_TORV_LINK_UP}));
  broken.available = false;
  broken.lookup_failure = JOVSMI_STATUS_API_FAILED;
  g_queries = {available_gpu(make_links({JOVSMI_TORV_LINK_UP})), broken,
               available_gpu(make_links({JOVSMI_TORV_LINK_DOWN, JOVSMI_TORV_LINK_UP}))};
  ::testing::internal::CaptureStdout();
  std::unique_ptr<kiv_link_status_t> r = get_link_status();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(r->num_of_gpus, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->gpus[i].gpu_index, i);
    EXPECT_EQ(r->gpus[i].link_types, KIV_IOLINK_TYPE_TORV);
  }
  EXPECT_EQ(r->gpus[0].num_of_links, 1u);
  // The failed GPU keeps its place with zero links, so GPU 2 is not shifted into slot 1.
  EXPECT_EQ(r->gpus[1].num_of_links, 0u);
  ASSERT_EQ(r->gpus[2].num_of_links, 2u);
  EXPECT_EQ(r->gpus[2].link_states[0], KIV_LINK_STATE_DOWN);
  EXPECT_EQ(r->gpus[2].link_states[1], KIV_LINK_STATE_UP);
  // The line is looked for only when the logger emits at level 1; otherwise its absence is
  // expected.
  if (jov::kiv::KivLogger::getLogger().should_log(1)) {
    EXPECT_NE(log.find("Fail to get process GPUs processor handle information: 7"), std::string::npos) << log;
  }
}

// 128 GPUs must be accepted in full; 129 must be refused with KIV_ST_MAX_LIMIT, a log line and a
// record left entirely zero.
TEST(KivLinkStatus, AcceptsAtMost128Gpus) {
  g_queries.assign(128, available_gpu(make_links({JOVSMI_TORV_LINK_UP})));
  std::unique_ptr<kiv_link_status_t> r = get_link_status();
  ASSERT_EQ(r->num_of_gpus, 128);
  EXPECT_EQ(r->gpus[127].gpu_index, 127u);
  EXPECT_EQ(r->gpus[127].num_of_links, 1u);

  g_queries.assign(129, available_gpu(make_links({JOVSMI_TORV_LINK_UP})));
  // Starts at KIV_ST_OK so only a query that writes KIV_ST_MAX_LIMIT passes.
  kiv_status_t status = KIV_ST_OK;
  ::testing::internal::CaptureStdout();
  // query_link_status rather than get_link_status, which expects success.
  r = query_link_status(&status);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, KIV_ST_MAX_LIMIT);
  // Stricter than ExpectClearedBeyondCounts: even the counts must be zero.
  EXPECT_TRUE(all_zero(r.get(), sizeof(*r))) << "a refused count leaves the record cleared";
  EXPECT_NE(log.find("GPU count 129 exceeds the topology limit 128"), std::string::npos) << log;
}

// Each failure of the count fetch must come back unchanged as the query's result, with the record
// wholly zero.
TEST(KivLinkStatus, FailedCountFetchPassesItsStatusThrough) {
  g_queries = {available_gpu(make_links({JOVSMI_TORV_LINK_UP}))};
  for (kiv_status_t failure : {KIV_ST_NO_DATA, KIV_ST_NOT_FOUND, KIV_ST_UNKNOWN_ERROR}) {
    SCOPED_TRACE(failure);
    kiv_status_t status = KIV_ST_OK;
    std::unique_ptr<kiv_link_status_t> r = query_link_status(&status, failure);
    EXPECT_EQ(status, failure);
    EXPECT_TRUE(all_zero(r.get(), sizeof(*r)));
  }
}

// A null record is refused by both queries; a component built without a fetcher refuses with
// KIV_ST_UNKNOWN_ERROR and clears the record it was given.
TEST(KivLinkStatus, NullRecordOrMissingFetcherIsRefused) {
  g_queries = {available_gpu(make_links({JOVSMI_TORV_LINK_UP}))};
  KivTopologyLinkImpl topology(nullptr, std::make_shared<FakeMetricFetcher>());
  EXPECT_EQ(topology.kiv_link_status_get(nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(topology.kiv_device_topology_get(0, nullptr), KIV_ST_BAD_PARAMETER);

  // Wired without a fetcher there is no GPU count: refused, not a crash.
  KivTopologyLinkImpl unwired(nullptr, nullptr);
  std::unique_ptr<kiv_link_status_t> links(new kiv_link_status_t);
  // The 0xA5 fill proves the refusal below cleared the record rather than leaving it as allocated.
  std::memset(links.get(), 0xA5, sizeof(*links));
  EXPECT_EQ(unwired.kiv_link_status_get(links.get()), KIV_ST_UNKNOWN_ERROR);
  EXPECT_TRUE(all_zero(links.get(), sizeof(*links)));
  std::unique_ptr<kiv_device_topology_t> topo(new kiv_device_topology_t);
  std::memset(topo.get(), 0xA5, sizeof(*topo));
  // The topology query refuses the same way and clears its record too.
  EXPECT_EQ(unwired.kiv_device_topology_get(0, topo.get()), KIV_ST_UNKNOWN_ERROR);
  EXPECT_TRUE(all_zero(topo.get(), sizeof(*topo)));
}

}  // namespace
