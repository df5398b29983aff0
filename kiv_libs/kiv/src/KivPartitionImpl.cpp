// Partition counts and accelerator resource profiles, answered through the flat GPU table's
// lookups and the library's partition queries.
#include "kiv_lib/impl/KivPartitionImpl.h"

#include <cstring>

#include "jovsmi/jovsmi.h"
#include "kiv_lib/impl/SmiUtils.h"

namespace jov {
namespace kiv {

kiv_status_t KivPartitionImpl::kiv_get_num_partition_impl(uint32_t index,
                                                          uint16_t* num_partition) {
  // Deliberately not Smi2KivError: callers tell an unavailable GPU (not found) from every
  // other failure, and nothing finer.
  switch (get_num_partition(index, num_partition)) {
    case JOVSMI_STATUS_SUCCESS:
      return KIV_ST_OK;
    case JOVSMI_STATUS_NOT_FOUND:
      return KIV_ST_NOT_FOUND;
    default:
      return KIV_ST_UNKNOWN_ERROR;
  }
}

kiv_status_t KivPartitionImpl::kiv_instance_profile_get_impl(
    uint32_t entity_index, kiv_instance_resource_type_t resource_type,
    kiv_resource_profile_t* profile) {
  if (profile == nullptr) return KIV_ST_BAD_PARAMETER;
  profile->partition_resource = 0;
  profile->num_partitions_share_resource = 0;
  const kiv_entity_info_t info = kiv_get_info_from_entity_index(entity_index);

  jovsmi_processor_handle handle = nullptr;
  const jovsmi_status_t lookup = get_processor_handle_from_id(entity_index, &handle);
  if (lookup == JOVSMI_STATUS_NOT_FOUND) return KIV_ST_NOT_FOUND;
  if (lookup != JOVSMI_STATUS_SUCCESS) return KIV_ST_UNKNOWN_ERROR;

  jovsmi_accelerator_partition_profile_config_t config;
  std::memset(&config, 0, sizeof(config));
  const jovsmi_status_t config_status =
      jovsmi_get_gpu_accelerator_partition_profile_config(handle, &config);
  // A GPU without partition profiles holds none of any resource.
  if (config_status == JOVSMI_STATUS_NOT_SUPPORTED) return KIV_ST_OK;
  if (config_status != JOVSMI_STATUS_SUCCESS) return KIV_ST_UNKNOWN_ERROR;

  jovsmi_accelerator_partition_profile_t active_profile;
  std::memset(&active_profile, 0, sizeof(active_profile));
  uint32_t partition_id = 0;
  if (jovsmi_get_gpu_accelerator_partition_profile(handle, &active_profile, &partition_id) !=
      JOVSMI_STATUS_SUCCESS) {
    return KIV_ST_UNKNOWN_ERROR;
  }

  const uint32_t lookup_id =
      info.entity_role == KIV_DEVICE_ROLE_PARTITION_INSTANCE ? active_profile.profile_index : 0;
  if (resource_type != KIV_ACCELERATOR_XCC && resource_type != KIV_ACCELERATOR_DECODER) {
    return KIV_ST_NOT_SUPPORTED;
  }

  // The library's entry count is not trusted to cover every filled entry: scan them all.
  for (const jovsmi_accelerator_partition_resource_profile_t& entry : config.resource_profiles) {
    if (entry.profile_index == lookup_id &&
        static_cast<uint32_t>(entry.resource_type) == static_cast<uint32_t>(resource_type)) {
      profile->partition_resource = entry.partition_resource;
      profile->num_partitions_share_resource = entry.num_partitions_share_resource;
      return KIV_ST_OK;
    }
  }
  return KIV_ST_UNKNOWN_ERROR;
}

}  // namespace kiv
}  // namespace jov
