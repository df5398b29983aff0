// The partition component over the device access layer. No state, no lock; safe from any thread.
#ifndef KIV_LIB_IMPL_KIVPARTITIONIMPL_H_
#define KIV_LIB_IMPL_KIVPARTITIONIMPL_H_

#include <cstdint>

#include "kiv_lib/KivPartition.h"

namespace jov {
namespace kiv {

class KivPartitionImpl : public KivPartition {
 public:
  KivPartitionImpl() = default;

  kiv_status_t kiv_instance_profile_get_impl(uint32_t entity_index,
                                             kiv_instance_resource_type_t resource_type,
                                             kiv_resource_profile_t* profile) override;
  kiv_status_t kiv_get_num_partition_impl(uint32_t index, uint16_t* num_partition) override;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVPARTITIONIMPL_H_
