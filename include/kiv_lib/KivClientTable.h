// The entry table through which the bootstrap library forwards the public client entry points
// to the client library, which it loads by name. The client exports only the table's accessor,
// so the public kiv_* names stay the bootstrap's. Plain data; the table is immutable.
#ifndef KIV_LIB_KIVCLIENTTABLE_H_
#define KIV_LIB_KIVCLIENTTABLE_H_

#include <cstdint>

#include "kiv/kiv.h"

// Raised whenever an entry is added or changes its signature; a client answers only the
// versions it fills.
#define KIV_CLIENT_TABLE_VERSION 1u

// Name of the accessor that the client library exports.
#define KIV_CLIENT_TABLE_SYMBOL "kivclient_entry_table"

struct KivClientTable {
  uint32_t version;
  uint32_t size;  // sizeof(KivClientTable) as the client was built
  kiv_status_t (*init)(uint64_t flags);
  kiv_status_t (*shutdown)();
  kiv_status_t (*connect)(const char* address, kiv_handle_t* handle, const char* opt1,
                          const char* opt2, const char* opt3);
  kiv_status_t (*disconnect)(kiv_handle_t handle);
  kiv_status_t (*device_get_all)(kiv_handle_t handle, uint32_t* gpu_ids, uint32_t* count);
  kiv_status_t (*group_get_all_ids)(kiv_handle_t handle, kiv_gpu_group_t* ids, uint32_t* count);
  kiv_status_t (*group_field_get_all_ids)(kiv_handle_t handle, kiv_field_grp_t* ids,
                                          uint32_t* count);
  kiv_status_t (*job_get_stats)(kiv_handle_t handle, const char* job_id, kiv_job_info_t* info);
  kiv_status_t (*policy_get)(kiv_handle_t handle, kiv_gpu_group_t group_id, uint32_t* count,
                             kiv_policy_t* policies);
  kiv_status_t (*policy_register)(kiv_handle_t handle, kiv_gpu_group_t group_id,
                                  kiv_policy_register_callback callback);
  kiv_status_t (*policy_unregister)(kiv_handle_t handle, kiv_gpu_group_t group_id);
};

// The table of the given version, or null when the client does not provide that version.
extern "C" typedef const KivClientTable* (*kiv_client_table_f)(uint32_t version);

#endif  // KIV_LIB_KIVCLIENTTABLE_H_
