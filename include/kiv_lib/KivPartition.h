// Partition component: partition counts and accelerator resource profiles of GPUs and partition
// instances. Holds no state and no lock of its own; safe from any thread (it takes the flat GPU
// table's lock only through the device access layer's lookups).
#ifndef KIV_LIB_KIVPARTITION_H_
#define KIV_LIB_KIVPARTITION_H_

#include <cstdint>
#include <memory>

#include "kiv/kiv.h"

namespace jov {
namespace kiv {

class KivPartition {
 public:
  // The resource of `resource_type` that the entity's partition holds and with how many
  // partitions it shares it. `profile->resource_type` is the caller's and is not written.
  virtual kiv_status_t kiv_instance_profile_get_impl(uint32_t entity_index,
                                                     kiv_instance_resource_type_t resource_type,
                                                     kiv_resource_profile_t* profile) = 0;
  // Number of partitions of the GPU that holds the entity (a GPU or entity index).
  virtual kiv_status_t kiv_get_num_partition_impl(uint32_t index, uint16_t* num_partition) = 0;
  virtual ~KivPartition() {}
};

using KivPartitionPtr = std::shared_ptr<KivPartition>;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVPARTITION_H_
