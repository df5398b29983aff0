// GPU groups and field groups, with the system field group that job statistics watch.
#include "kiv_lib/impl/KivGroupSettingsImpl.h"

#include <algorithm>
#include <cstring>

#include "jovsmi/jovsmi.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/impl/SmiUtils.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

namespace {

// A partition count of all ones means the library could not say.
constexpr uint16_t kPartitionsNotAvailable = 0xFFFF;

// Turns a null name into an empty string so the log lines can stream it.
const char* printable(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// GPU group ids start at 1 and field group ids at 0. The job-statistics field group is made
// through the ordinary create path, so it takes id 0 and counts toward KIV_MAX_FIELD_GROUPS. The
// create call writes the id it hands out over the JOB_FIELD_ID preset in id.
KivGroupSettingsImpl::KivGroupSettingsImpl(const KivPartitionPtr& partition)
    : cur_group_id_(1), cur_field_group_id_(0), partition_(partition) {
  // The fields watched for job statistics. Their count is taken from the array size, so adding a
  // field here needs no other change.
  kiv_field_t job_fields[] = {
      KIV_FI_GPU_MEMORY_USAGE,        KIV_FI_POWER_USAGE,
      KIV_FI_GPU_CLOCK,               KIV_FI_GPU_UTIL,
      KIV_FI_PCIE_TX,                 KIV_FI_PCIE_RX,
      KIV_FI_PCIE_BANDWIDTH,          KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY,
      KIV_FI_PCIE_NAK_RCVD_COUNT_ACC, KIV_FI_PCIE_NAK_SENT_COUNT_ACC,
      KIV_FI_MEM_CLOCK,               KIV_FI_GPU_TEMP,
  };
  kiv_field_grp_t id = JOB_FIELD_ID;
  kiv_group_field_create(sizeof(job_fields) / sizeof(job_fields[0]), job_fields,
                         "JobStatsFields", &id);
}

KivGroupSettingsImpl::~KivGroupSettingsImpl() = default;

// ---- GPU groups -----------------------------------------------------------------------------

kiv_status_t KivGroupSettingsImpl::kiv_group_gpu_create(const char* group_name,
                                                        kiv_gpu_group_t* p_kiv_group_id) {
  // Only the output pointer is required. A null group_name still reaches the log safely through
  // printable.
  if (p_kiv_group_id == nullptr) return KIV_ST_BAD_PARAMETER;
  KIV_LOG(2, "Create group " << printable(group_name));
  // Zeroing makes count start at 0 and leaves unused entity slots and name bytes at zero. The copy
  // below is bounded by the name field's size.
  kiv_group_info_t record;
  std::memset(&record, 0, sizeof(record));
  strncpy_with_null(record.group_name, group_name, sizeof(record.group_name));

  // The limit check, insertion and id bump happen under one lock, so concurrent creates never get
  // the same id. Ids are never reused. For example, after groups 1 to 4 are made and group 2 is
  // destroyed, the next create still gets 5.
  std::lock_guard<std::mutex> lock(group_mutex_);
  // The limit counts live groups, not ids handed out, so destroying a group frees a slot.
  if (gpu_group_.size() >= KIV_MAX_GROUPS) return KIV_ST_MAX_LIMIT;
  gpu_group_[cur_group_id_] = record;
  *p_kiv_group_id = cur_group_id_;
  ++cur_group_id_;
  return KIV_ST_OK;
}

kiv_status_t KivGroupSettingsImpl::kiv_group_gpu_destroy(kiv_gpu_group_t p_kiv_group_id) {
  std::lock_guard<std::mutex> lock(group_mutex_);
  // For a map, erase reports 0 or 1 removed entries, so an unknown or already destroyed id gives
  // GROUP_NOT_FOUND.
  return gpu_group_.erase(p_kiv_group_id) != 0 ? KIV_ST_OK : KIV_ST_GROUP_NOT_FOUND;
}

kiv_status_t KivGroupSettingsImpl::kiv_group_gpu_add(kiv_gpu_group_t groupId, uint32_t gpu_index) {
  // The partition query and all checks below run under group_mutex_, so adds to any group are
  // serialized.
  std::lock_guard<std::mutex> lock(group_mutex_);
  auto group = gpu_group_.find(groupId);
  if (group == gpu_group_.end()) return KIV_ST_GROUP_NOT_FOUND;
  // Without a partition component an entity cannot be checked, so none is taken.
  if (!partition_) return KIV_ST_NOT_SUPPORTED;

  // Decodes the index into device, instance, role and type. The partition count is asked for the
  // same index.
  const kiv_entity_info_t info = kiv_get_info_from_entity_index(gpu_index);
  uint16_t num_partitions = 0;
  kiv_status_t status = partition_->kiv_get_num_partition_impl(gpu_index, &num_partitions);
  bool unavailable_instance = false;
  if (status == KIV_ST_NOT_FOUND) {
    if (info.entity_role == KIV_DEVICE_ROLE_PHYSICAL && info.instance_index == 0) {
      // A whole GPU that the library cannot identify yet is still one GPU.
      num_partitions = 1;
      status = KIV_ST_OK;
    } else {
      // A partition instance whose slot exists but waits to be identified may join; one that
      // names no slot may not.
      jovsmi_processor_handle handle = nullptr;
      // Only a NOT_FOUND from the handle lookup marks the instance unavailable and clears the
      // error. Any other result, success included, leaves status at NOT_FOUND, so the add fails
      // below.
      if (get_processor_handle_from_id(gpu_index, &handle) == JOVSMI_STATUS_NOT_FOUND) {
        unavailable_instance = true;
        status = KIV_ST_OK;
      }
    }
  }
  // Any failure left from the partition query is logged with the decoded entity and returned as
  // is.
  if (status != KIV_ST_OK) {
    KIV_LOG(0, "kiv_group_gpu_add: get_num_partition failed for gpu_index="
                   << gpu_index << " device_index=" << info.device_index
                   << " instance_index=" << info.instance_index
                   << " role=" << static_cast<uint32_t>(info.entity_role)
                   << " status=" << static_cast<uint32_t>(status));
    return status;
  }
  KIV_LOG(2, "kiv_group_gpu_add: gpu_index=" << gpu_index
                                             << " device_index=" << info.device_index
                                             << " num_partitions=" << num_partitions
                                             << " role=" << static_cast<uint32_t>(info.entity_role));

  // A physical entity passes both branches. For example, on a GPU with 4 partitions, instances 0
  // to 3 pass and instance 4 is rejected. Counts of 0, 1 or 0xFFFF take the else branch, which
  // rejects a non-physical GPU-typed entity unless it was marked unavailable above. A whole GPU
  // the library could not identify has its count set to 1 and also lands there.
  if (num_partitions >= 2 && num_partitions != kPartitionsNotAvailable) {
    if (info.entity_role == KIV_DEVICE_ROLE_PARTITION_INSTANCE &&
        info.instance_index >= num_partitions) {
      KIV_LOG(1, "Invalid partition instance: GPU " << info.device_index << " supports "
                                                    << num_partitions
                                                    << " partitions, but instance index is "
                                                    << info.instance_index);
      return KIV_ST_BAD_PARAMETER;
    }
  } else if (!unavailable_instance && info.entity_role != KIV_DEVICE_ROLE_PHYSICAL &&
             info.device_type == KIV_DEVICE_TYPE_GPU) {
    KIV_LOG(1, "GPU " << info.device_index
                      << ".0 is not partitionable, but a partition instance was provided.");
    return KIV_ST_BAD_PARAMETER;
  }

  // The record is changed in place through the map reference while the lock is still held. The
  // duplicate check comes before the capacity check, so a duplicate sent to a full group reports
  // BAD_PARAMETER, not MAX_LIMIT.
  kiv_group_info_t& record = group->second;
  const uint32_t* begin = record.entity_ids;
  const uint32_t* end = begin + record.count;
  if (std::find(begin, end, gpu_index) != end) {
    KIV_LOG(1, "Fail to add " << gpu_index << " to GPU group " << groupId
                              << " as it is already exists");
    return KIV_ST_BAD_PARAMETER;
  }
  if (record.count >= KIV_GROUP_MAX_ENTITIES) return KIV_ST_MAX_LIMIT;
  record.entity_ids[record.count] = gpu_index;
  ++record.count;
  return KIV_ST_OK;
}

kiv_status_t KivGroupSettingsImpl::kiv_group_gpu_get_info(kiv_gpu_group_t p_kiv_group_id,
                                                          kiv_group_info_t* p_kiv_group_info) {
  if (p_kiv_group_info == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(group_mutex_);
  auto group = gpu_group_.find(p_kiv_group_id);
  if (group == gpu_group_.end()) return KIV_ST_GROUP_NOT_FOUND;
  const kiv_group_info_t& record = group->second;
  // Only the name, the count and the first count entity ids are written. Entity slots beyond count
  // in the caller's struct keep whatever they held.
  strncpy_with_null(p_kiv_group_info->group_name, record.group_name,
                    sizeof(p_kiv_group_info->group_name));
  p_kiv_group_info->count = record.count;
  std::copy(record.entity_ids, record.entity_ids + record.count, p_kiv_group_info->entity_ids);
  return KIV_ST_OK;
}

kiv_status_t KivGroupSettingsImpl::kiv_group_get_all_ids(kiv_gpu_group_t group_id_list[],
                                                         uint32_t* count) {
  // The caller's array must have room for KIV_MAX_GROUPS ids. *count is reset first, so it always
  // tells how many entries were filled.
  if (count == nullptr || group_id_list == nullptr) return KIV_ST_BAD_PARAMETER;
  *count = 0;
  std::lock_guard<std::mutex> lock(group_mutex_);
  for (const auto& group : gpu_group_) {
    if (*count >= KIV_MAX_GROUPS) return KIV_ST_MAX_LIMIT;
    group_id_list[(*count)++] = group.first;
  }
  return KIV_ST_OK;
}

// ---- field groups ---------------------------------------------------------------------------

kiv_status_t KivGroupSettingsImpl::kiv_group_field_create(uint32_t num_field_ids,
                                                          kiv_field_t* field_ids,
                                                          const char* field_group_name,
                                                          kiv_field_grp_t* kiv_field_group_id) {
  // A null field list is accepted only with zero fields, which gives an empty group.
  if (kiv_field_group_id == nullptr || (field_ids == nullptr && num_field_ids != 0)) {
    return KIV_ST_BAD_PARAMETER;
  }
  KIV_LOG(2, "Create field group " << printable(field_group_name));
  // The size is checked before copying, so record.field_ids cannot overflow.
  if (num_field_ids > KIV_MAX_NUM_FIELDS_PER_FIELD_GROUP) return KIV_ST_MAX_LIMIT;
  kiv_field_group_info_t record;
  std::memset(&record, 0, sizeof(record));
  record.count = num_field_ids;
  strncpy_with_null(record.group_name, field_group_name, sizeof(record.group_name));
  // Taken as given: duplicates and unsupported ids are the caller's affair here.
  std::copy(field_ids, field_ids + num_field_ids, record.field_ids);

  // As with GPU groups, the cap counts live groups, including the job group, and ids keep rising
  // after destroys.
  std::lock_guard<std::mutex> lock(field_group_mutex_);
  if (field_group_.size() >= KIV_MAX_FIELD_GROUPS) return KIV_ST_MAX_LIMIT;
  field_group_[cur_field_group_id_] = record;
  *kiv_field_group_id = cur_field_group_id_;
  ++cur_field_group_id_;
  return KIV_ST_OK;
}

kiv_status_t KivGroupSettingsImpl::kiv_group_field_add_field(kiv_field_grp_t kiv_field_group_id,
                                                             kiv_field_t field_id) {
  std::lock_guard<std::mutex> lock(field_group_mutex_);
  auto group = field_group_.find(kiv_field_group_id);
  if (group == field_group_.end()) return KIV_ST_FLDGROUP_NOT_FOUND;
  kiv_field_group_info_t& record = group->second;
  const kiv_field_t* begin = record.field_ids;
  const kiv_field_t* end = begin + record.count;
  // Duplicates are rejected before the capacity check, so a duplicate sent to a full group reports
  // BAD_PARAMETER.
  if (std::find(begin, end, field_id) != end) return KIV_ST_BAD_PARAMETER;
  if (record.count >= KIV_MAX_NUM_FIELDS_PER_FIELD_GROUP) return KIV_ST_MAX_LIMIT;
  record.field_ids[record.count] = field_id;
  ++record.count;
  return KIV_ST_OK;
}

kiv_status_t KivGroupSettingsImpl::kiv_group_field_destroy(kiv_field_grp_t kiv_field_group_id) {
  // This check needs no lock because it compares only the argument, so the system group is refused
  // before the map is touched.
  if (kiv_field_group_id == JOB_FIELD_ID) {
    KIV_LOG(1, "Cannot delete system JOB_FIELD_ID field group");
    return KIV_ST_BAD_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(field_group_mutex_);
  return field_group_.erase(kiv_field_group_id) != 0 ? KIV_ST_OK : KIV_ST_FLDGROUP_NOT_FOUND;
}

kiv_status_t KivGroupSettingsImpl::kiv_group_field_get_info(
    kiv_field_grp_t kiv_field_group_id, kiv_field_group_info_t* field_group_info) {
  if (field_group_info == nullptr) return KIV_ST_BAD_PARAMETER;
  std::lock_guard<std::mutex> lock(field_group_mutex_);
  auto group = field_group_.find(kiv_field_group_id);
  if (group == field_group_.end()) return KIV_ST_FLDGROUP_NOT_FOUND;
  const kiv_field_group_info_t& record = group->second;
  strncpy_with_null(field_group_info->group_name, record.group_name,
                    sizeof(field_group_info->group_name));
  field_group_info->count = record.count;
  // Only the first count field ids are copied into the caller's struct.
  std::copy(record.field_ids, record.field_ids + record.count, field_group_info->field_ids);
  return KIV_ST_OK;
}

kiv_status_t KivGroupSettingsImpl::kiv_group_field_get_all_ids(
    kiv_field_grp_t field_group_id_list[], uint32_t* count) {
  if (count == nullptr || field_group_id_list == nullptr) return KIV_ST_BAD_PARAMETER;
  *count = 0;
  std::lock_guard<std::mutex> lock(field_group_mutex_);
  for (const auto& group : field_group_) {
    if (*count >= KIV_MAX_FIELD_GROUPS) return KIV_ST_MAX_LIMIT;
    // The job group never appears in the list and is not counted in *count. The cap applies only
    // to the ids actually listed.
    if (group.first == JOB_FIELD_ID) continue;
    field_group_id_list[(*count)++] = group.first;
  }
  return KIV_ST_OK;
}

}  // namespace kiv
}  // namespace jov
