// The topology component: GPU count through the metric fetcher, processor handles through the
// device access layer, every figure straight from the system-management library. It keeps no
// state between calls and takes no lock: callers serialise calls on one object.
#ifndef KIV_LIB_IMPL_KIVTOPOLOGYLINKIMPL_H_
#define KIV_LIB_IMPL_KIVTOPOLOGYLINKIMPL_H_

#include <cstdint>

#include "kiv_lib/KivGroupSettings.h"
#include "kiv_lib/KivMetricFetcher.h"
#include "kiv_lib/KivTopologyLink.h"

namespace jov {
namespace kiv {

class KivTopologyLinkImpl : public KivTopologyLink {
 public:
  // Either pointer may be empty here; the queries need the metric fetcher.
  KivTopologyLinkImpl(const KivGroupSettingsPtr& group_settings,
                      KivMetricFetcherPtr metric_fetcher);

  kiv_status_t kiv_device_topology_get(uint32_t gpu_index,
                                       kiv_device_topology_t* results) override;
  kiv_status_t kiv_link_status_get(kiv_link_status_t* results) override;

 private:
  kiv_status_t read_gpu_count(uint32_t* count);

  KivGroupSettingsPtr group_settings_;  // held for the owner's wiring; no query reads it
  KivMetricFetcherPtr metric_fetcher_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVTOPOLOGYLINKIMPL_H_
