// Group settings: GPU groups (entity indexes) and field groups (field identifiers), with the
// system field group JOB_FIELD_ID. Every operation is safe from any thread; GPU groups are
// guarded by their own lock, field groups by another, and no operation holds both.
#ifndef KIV_LIB_KIVGROUPSETTINGS_H_
#define KIV_LIB_KIVGROUPSETTINGS_H_

#include <cstdint>
#include <memory>

#include "kiv/kiv.h"

namespace jov {
namespace kiv {

// The system field group that job statistics watch; always present, never listed or destroyed.
constexpr kiv_field_grp_t JOB_FIELD_ID = 0;

class KivGroupSettings {
 public:
  virtual kiv_status_t kiv_group_gpu_create(const char* group_name,
                                            kiv_gpu_group_t* p_kiv_group_id) = 0;
  virtual kiv_status_t kiv_group_gpu_destroy(kiv_gpu_group_t p_kiv_group_id) = 0;
  // `gpu_index` is an entity index: a whole GPU or a partition instance.
  virtual kiv_status_t kiv_group_gpu_add(kiv_gpu_group_t groupId, uint32_t gpu_index) = 0;
  virtual kiv_status_t kiv_group_gpu_get_info(kiv_gpu_group_t p_kiv_group_id,
                                              kiv_group_info_t* p_kiv_group_info) = 0;
  // `group_id_list` must hold KIV_MAX_GROUPS ids.
  virtual kiv_status_t kiv_group_get_all_ids(kiv_gpu_group_t group_id_list[], uint32_t* count) = 0;
  virtual kiv_status_t kiv_group_field_create(uint32_t num_field_ids, kiv_field_t* field_ids,
                                              const char* field_group_name,
                                              kiv_field_grp_t* kiv_field_group_id) = 0;
  virtual kiv_status_t kiv_group_field_add_field(kiv_field_grp_t kiv_field_group_id,
                                                 kiv_field_t field_id) = 0;
  virtual kiv_status_t kiv_group_field_destroy(kiv_field_grp_t kiv_field_group_id) = 0;
  virtual kiv_status_t kiv_group_field_get_info(kiv_field_grp_t kiv_field_group_id,
                                                kiv_field_group_info_t* field_group_info) = 0;
  // `field_group_id_list` must hold KIV_MAX_FIELD_GROUPS ids.
  virtual kiv_status_t kiv_group_field_get_all_ids(kiv_field_grp_t field_group_id_list[],
                                                   uint32_t* count) = 0;
  virtual ~KivGroupSettings() {}

  // How many GPU groups, and field groups (the system group included), can exist at once.
  static constexpr uint32_t KIV_MAX_GROUPS = 64;
  static constexpr uint32_t KIV_MAX_FIELD_GROUPS = 64;
};

using KivGroupSettingsPtr = std::shared_ptr<KivGroupSettings>;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVGROUPSETTINGS_H_
