// Topology and chip-to-chip link status, asked of the library pair by pair and GPU by GPU.
// Each library output lives in a local preset just before its call and is replaced by its
// failure value when the call fails, so neither a partial write of a failed call nor a figure of
// the previous peer can reach the caller's record.
#include "kiv_lib/impl/KivTopologyLinkImpl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "jovsmi/jovsmi.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/impl/SmiUtils.h"

namespace jov {
namespace kiv {

namespace {

constexpr uint64_t kNotAvailable = ~static_cast<uint64_t>(0);
constexpr uint32_t kMaxGpus = KIV_MAX_NUM_DEVICES;
constexpr uint32_t kMaxLibraryLinks = JOVSMI_MAX_NUM_TORV_LINKS;

static_assert(kMaxLibraryLinks <= KIV_MAX_NUM_GPU_LINKS,
              "every link the library reports must fit a GPU's link states");
static_assert(static_cast<uint32_t>(KIV_LINK_STATE_DOWN) == JOVSMI_TORV_LINK_DOWN &&
                  static_cast<uint32_t>(KIV_LINK_STATE_UP) == JOVSMI_TORV_LINK_UP &&
                  static_cast<uint32_t>(KIV_LINK_STATE_DISABLED) == JOVSMI_TORV_LINK_DISABLE,
              "link states are copied without translation");

uint32_t status_number(jovsmi_status_t status) { return static_cast<uint32_t>(status); }

kiv_topology_link_type_t public_link_type(jovsmi_link_type_t type) {
  switch (type) {
    case JOVSMI_LINK_TYPE_PCIE:
      return KIV_IOLINK_TYPE_PCIEXPRESS;
    case JOVSMI_LINK_TYPE_TORV:
      return KIV_IOLINK_TYPE_TORV;
    default:
      return KIV_IOLINK_TYPE_UNDEFINED;
  }
}

// The entry of a peer that has no figures: itself, or a GPU without a usable processor.
void set_not_available(kiv_topology_link_info_t* info) {
  info->weight = kNotAvailable;
  info->min_bandwidth = kNotAvailable;
  info->max_bandwidth = kNotAvailable;
  info->hops = kNotAvailable;
  info->link_type = KIV_IOLINK_TYPE_UNDEFINED;
  info->is_p2p_accessible = false;
}

// The four pair queries from src to dst. A failure is logged and spoils only its own figures.
void fill_pair(jovsmi_processor_handle src, jovsmi_processor_handle dst,
               kiv_topology_link_info_t* info) {
  uint64_t weight = kNotAvailable;
  jovsmi_status_t ret = jovsmi_topo_get_link_weight(src, dst, &weight);
  if (ret != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(1, "Fail to get process GPUs weight information: " << status_number(ret));
    weight = kNotAvailable;
  }

  uint64_t min_bandwidth = kNotAvailable;
  uint64_t max_bandwidth = kNotAvailable;
  ret = jovsmi_get_minmax_bandwidth_between_processors(src, dst, &min_bandwidth, &max_bandwidth);
  if (ret != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(1, "Fail to get process GPUs detail information: " << status_number(ret));
    min_bandwidth = kNotAvailable;
    max_bandwidth = kNotAvailable;
  }

  uint64_t hops = kNotAvailable;
  jovsmi_link_type_t type = JOVSMI_LINK_TYPE_UNKNOWN;
  ret = jovsmi_topo_get_link_type(src, dst, &hops, &type);
  if (ret != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(1, "Fail to get process GPUs hops and type information: " << status_number(ret));
    hops = kNotAvailable;
    type = JOVSMI_LINK_TYPE_UNKNOWN;
  }

  bool accessible = false;
  ret = jovsmi_is_P2P_accessible(src, dst, &accessible);
  if (ret != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(1, "Fail to get process GPUs P2P accessible information: " << status_number(ret));
    accessible = false;
  }

  info->weight = weight;
  info->min_bandwidth = min_bandwidth;
  info->max_bandwidth = max_bandwidth;
  info->hops = hops;
  info->link_type = public_link_type(type);
  info->is_p2p_accessible = accessible;
}

// The states of one GPU's links. A GPU that answers not supported may still report links (for
// instance disabled ones); any other failure reports none, whatever the library wrote.
void fill_link_states(jovsmi_processor_handle handle, kiv_gpu_link_status_t* gpu) {
  jovsmi_torv_link_status_t report;
  std::memset(&report, 0, sizeof(report));
  const jovsmi_status_t ret = jovsmi_get_gpu_torv_link_status(handle, &report);
  if (ret != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(1, "Fail to get process GPUs torv link information: " << status_number(ret));
  }
  uint32_t links = 0;
  if (ret == JOVSMI_STATUS_SUCCESS || ret == JOVSMI_STATUS_NOT_SUPPORTED) {
    links = std::min(report.total_links, kMaxLibraryLinks);
  }
  gpu->num_of_links = links;
  for (uint32_t i = 0; i < links; ++i) {
    gpu->link_states[i] = static_cast<kiv_link_state_t>(report.status[i]);
  }
}

bool exceeds_limit(uint32_t count) {
  if (count <= kMaxGpus) return false;
  KIV_LOG(0, "GPU count " << count << " exceeds the topology limit " << kMaxGpus);
  return true;
}

}  // namespace

KivTopologyLinkImpl::KivTopologyLinkImpl(const KivGroupSettingsPtr& group_settings,
                                         KivMetricFetcherPtr metric_fetcher)
    : group_settings_(group_settings), metric_fetcher_(std::move(metric_fetcher)) {}

kiv_status_t KivTopologyLinkImpl::read_gpu_count(uint32_t* count) {
  // Without a fetcher there is no count to walk; refuse rather than guess.
  if (!metric_fetcher_) return KIV_ST_UNKNOWN_ERROR;
  kiv_field_value value;
  std::memset(&value, 0, sizeof(value));
  const kiv_status_t status = metric_fetcher_->fetch_smi_field(0, KIV_FI_GPU_COUNT, &value);
  if (status != KIV_ST_OK) return status;
  *count = static_cast<uint32_t>(value.value.l_int);
  return KIV_ST_OK;
}

kiv_status_t KivTopologyLinkImpl::kiv_device_topology_get(uint32_t gpu_index,
                                                          kiv_device_topology_t* results) {
  if (results == nullptr) return KIV_ST_BAD_PARAMETER;
  std::memset(results, 0, sizeof(*results));

  jovsmi_processor_handle src = nullptr;
  jovsmi_status_t ret = get_processor_handle_from_id(gpu_index, &src);
  if (ret != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(1, "Fail to get process GPUs processor handle information: " << status_number(ret));
    return KIV_ST_NOT_FOUND;
  }

  uint32_t numa_node = 0;
  ret = jovsmi_topo_get_numa_node_number(src, &numa_node);
  if (ret != JOVSMI_STATUS_SUCCESS) {
    KIV_LOG(1, "Fail to get process GPUs numa_node information: " << status_number(ret));
    return KIV_ST_NOT_FOUND;
  }

  uint32_t count = 0;
  const kiv_status_t status = read_gpu_count(&count);
  if (status != KIV_ST_OK) return status;
  if (exceeds_limit(count)) return KIV_ST_MAX_LIMIT;

  results->num_of_gpus = count;
  results->numa_node = numa_node;
  for (uint32_t peer = 0; peer < count; ++peer) {
    kiv_topology_link_info_t* info = &results->link_infos[peer];
    info->gpu_index = peer;
    if (peer == gpu_index) {
      set_not_available(info);
      continue;
    }
    jovsmi_processor_handle dst = nullptr;
    ret = get_processor_handle_from_id(peer, &dst);
    if (ret == JOVSMI_STATUS_NOT_FOUND) {
      set_not_available(info);
      continue;
    }
    if (ret != JOVSMI_STATUS_SUCCESS) {
      KIV_LOG(1, "Fail to get process GPUs processor handle information: " << status_number(ret));
      return KIV_ST_NOT_FOUND;
    }
    fill_pair(src, dst, info);
  }
  return KIV_ST_OK;
}

kiv_status_t KivTopologyLinkImpl::kiv_link_status_get(kiv_link_status_t* results) {
  if (results == nullptr) return KIV_ST_BAD_PARAMETER;
  std::memset(results, 0, sizeof(*results));

  uint32_t count = 0;
  const kiv_status_t status = read_gpu_count(&count);
  if (status != KIV_ST_OK) return status;
  if (exceeds_limit(count)) return KIV_ST_MAX_LIMIT;

  results->num_of_gpus = static_cast<int32_t>(count);
  for (uint32_t index = 0; index < count; ++index) {
    kiv_gpu_link_status_t* gpu = &results->gpus[index];
    gpu->gpu_index = index;
    gpu->link_types = KIV_IOLINK_TYPE_TORV;
    jovsmi_processor_handle handle = nullptr;
    const jovsmi_status_t ret = get_processor_handle_from_id(index, &handle);
    if (ret == JOVSMI_STATUS_SUCCESS) {
      fill_link_states(handle, gpu);
      continue;
    }
    // A GPU that cannot be reached is listed without links; the others are still worth asking.
    if (ret != JOVSMI_STATUS_NOT_FOUND) {
      KIV_LOG(1, "Fail to get process GPUs processor handle information: " << status_number(ret));
    }
  }
  return KIV_ST_OK;
}

}  // namespace kiv
}  // namespace jov
