// Topology and link status queries: the links from one GPU to every GPU of the system, and the
// chip-to-chip link states of every GPU. The implementation holds no lock; callers serialise
// calls on one object.
#ifndef KIV_LIB_KIVTOPOLOGYLINK_H_
#define KIV_LIB_KIVTOPOLOGYLINK_H_

#include <cstdint>
#include <memory>

#include "kiv/kiv.h"

namespace jov {
namespace kiv {

class KivTopologyLink {
 public:
  // *results is cleared first; the requested GPU is the source of every pair query.
  virtual kiv_status_t kiv_device_topology_get(uint32_t gpu_index,
                                               kiv_device_topology_t* results) = 0;
  // *results is cleared first; every GPU up to the GPU count gets its entry.
  virtual kiv_status_t kiv_link_status_get(kiv_link_status_t* results) = 0;
  virtual ~KivTopologyLink() {}
};

using KivTopologyLinkPtr = std::shared_ptr<KivTopologyLink>;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVTOPOLOGYLINK_H_
