// Group settings over ordered maps. group_mutex_ guards gpu_group_ and cur_group_id_ and is taken
// before the flat GPU table's lock (adding an entity looks it up); field_group_mutex_ guards
// field_group_ and cur_field_group_id_. No operation holds both; every operation is thread-safe.
#ifndef KIV_LIB_IMPL_KIVGROUPSETTINGSIMPL_H_
#define KIV_LIB_IMPL_KIVGROUPSETTINGSIMPL_H_

#include <cstdint>
#include <map>
#include <mutex>

#include "kiv_lib/KivGroupSettings.h"
#include "kiv_lib/KivPartition.h"

namespace jov {
namespace kiv {

class KivGroupSettingsImpl : public KivGroupSettings {
 public:
  // `partition` may be null for a user that never adds entities.
  explicit KivGroupSettingsImpl(const KivPartitionPtr& partition);
  ~KivGroupSettingsImpl() override;

  kiv_status_t kiv_group_gpu_create(const char* group_name,
                                    kiv_gpu_group_t* p_kiv_group_id) override;
  kiv_status_t kiv_group_gpu_destroy(kiv_gpu_group_t p_kiv_group_id) override;
  kiv_status_t kiv_group_gpu_add(kiv_gpu_group_t groupId, uint32_t gpu_index) override;
  kiv_status_t kiv_group_gpu_get_info(kiv_gpu_group_t p_kiv_group_id,
                                      kiv_group_info_t* p_kiv_group_info) override;
  kiv_status_t kiv_group_get_all_ids(kiv_gpu_group_t group_id_list[], uint32_t* count) override;
  kiv_status_t kiv_group_field_create(uint32_t num_field_ids, kiv_field_t* field_ids,
                                      const char* field_group_name,
                                      kiv_field_grp_t* kiv_field_group_id) override;
  kiv_status_t kiv_group_field_add_field(kiv_field_grp_t kiv_field_group_id,
                                         kiv_field_t field_id) override;
  kiv_status_t kiv_group_field_destroy(kiv_field_grp_t kiv_field_group_id) override;
  kiv_status_t kiv_group_field_get_info(kiv_field_grp_t kiv_field_group_id,
                                        kiv_field_group_info_t* field_group_info) override;
  kiv_status_t kiv_group_field_get_all_ids(kiv_field_grp_t field_group_id_list[],
                                           uint32_t* count) override;

 private:
  KivGroupSettingsImpl(const KivGroupSettingsImpl&) = delete;
  KivGroupSettingsImpl& operator=(const KivGroupSettingsImpl&) = delete;

  std::map<uint32_t, kiv_group_info_t> gpu_group_;
  std::map<uint32_t, kiv_field_group_info_t> field_group_;
  uint32_t cur_group_id_;
  uint32_t cur_field_group_id_;
  std::mutex group_mutex_;
  std::mutex field_group_mutex_;
  KivPartitionPtr partition_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVGROUPSETTINGSIMPL_H_
