/* The GPU vendor's extension of the HSA runtime: memory pools, access grants, asynchronous
 * copies and pointer records, limited to what the diagnostics module calls. Same conventions as
 * hsa.h: C linkage, no noexcept, and each info attribute's width beside it. */
#ifndef HSA_HSA_EXT_JOV_H_
#define HSA_HSA_EXT_JOV_H_

#include "hsa/hsa.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct { uint64_t handle; } hsa_jov_memory_pool_t;

typedef enum {
  HSA_JOV_SEGMENT_GLOBAL = 0,
  HSA_JOV_SEGMENT_READONLY = 1,
  HSA_JOV_SEGMENT_PRIVATE = 2,
  HSA_JOV_SEGMENT_GROUP = 3
} hsa_jov_segment_t;

/* Bits of HSA_JOV_MEMORY_POOL_INFO_GLOBAL_FLAGS. */
typedef enum {
  HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_KERNARG_INIT = 1,
  HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_FINE_GRAINED = 2,
  HSA_JOV_MEMORY_POOL_GLOBAL_FLAG_COARSE_GRAINED = 4
} hsa_jov_memory_pool_global_flag_t;

typedef enum {
  HSA_JOV_MEMORY_POOL_INFO_SEGMENT = 0,                 /* hsa_jov_segment_t, 4 bytes */
  HSA_JOV_MEMORY_POOL_INFO_GLOBAL_FLAGS = 1,            /* uint32_t, 4 bytes */
  HSA_JOV_MEMORY_POOL_INFO_SIZE = 2,                    /* size_t, 8 bytes */
  HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_ALLOWED = 5,   /* bool, 1 byte */
  HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_GRANULE = 6,   /* size_t, 8 bytes */
  HSA_JOV_MEMORY_POOL_INFO_RUNTIME_ALLOC_ALIGNMENT = 7, /* size_t, 8 bytes */
  HSA_JOV_MEMORY_POOL_INFO_ACCESSIBLE_BY_ALL = 15,      /* bool, 1 byte */
  HSA_JOV_MEMORY_POOL_INFO_ALLOC_MAX_SIZE = 16          /* size_t, 8 bytes */
} hsa_jov_memory_pool_info_t;

typedef enum {
  HSA_JOV_AGENT_MEMORY_POOL_INFO_ACCESS = 0 /* hsa_jov_memory_pool_access_t, 4 bytes */
} hsa_jov_agent_memory_pool_info_t;

typedef enum {
  HSA_JOV_MEMORY_POOL_ACCESS_NEVER_ALLOWED = 0,
  HSA_JOV_MEMORY_POOL_ACCESS_ALLOWED_BY_DEFAULT = 1,
  HSA_JOV_MEMORY_POOL_ACCESS_DISALLOWED_BY_DEFAULT = 2
} hsa_jov_memory_pool_access_t;

/* Calls callback for each pool of the agent until it returns something other than
 * HSA_STATUS_SUCCESS, which is then returned. */
hsa_status_t hsa_jov_agent_iterate_memory_pools(
    hsa_agent_t agent, hsa_status_t (*callback)(hsa_jov_memory_pool_t pool, void* data),
    void* data);
hsa_status_t hsa_jov_memory_pool_get_info(hsa_jov_memory_pool_t pool,
                                          hsa_jov_memory_pool_info_t attribute, void* value);
hsa_status_t hsa_jov_agent_memory_pool_get_info(hsa_agent_t agent, hsa_jov_memory_pool_t pool,
                                                hsa_jov_agent_memory_pool_info_t attribute,
                                                void* value);

hsa_status_t hsa_jov_memory_pool_allocate(hsa_jov_memory_pool_t pool, size_t size, uint32_t flags,
                                          void** ptr);
hsa_status_t hsa_jov_memory_pool_free(void* ptr);
hsa_status_t hsa_jov_agents_allow_access(uint32_t num_agents, const hsa_agent_t* agents,
                                         const uint32_t* flags, const void* ptr);
/* Starts a copy; completion_signal is decremented when it is done. */
hsa_status_t hsa_jov_memory_async_copy(void* dst, hsa_agent_t dst_agent, const void* src,
                                       hsa_agent_t src_agent, size_t size,
                                       uint32_t num_dep_signals, const hsa_signal_t* dep_signals,
                                       hsa_signal_t completion_signal);

typedef enum {
  HSA_EXT_POINTER_TYPE_UNKNOWN = 0,
  HSA_EXT_POINTER_TYPE_HSA = 1,
  HSA_EXT_POINTER_TYPE_LOCKED = 2,
  HSA_EXT_POINTER_TYPE_GRAPHICS = 3,
  HSA_EXT_POINTER_TYPE_IPC = 4
} hsa_jov_pointer_type_t;

typedef struct {
  uint32_t size; /* set by the caller to sizeof(hsa_jov_pointer_info_t) */
  hsa_jov_pointer_type_t type;
  void* agent_base_address;
  void* host_base_address;
  size_t size_in_bytes;
  void* user_data;
} hsa_jov_pointer_info_t;

/* *accessible is allocated with alloc and belongs to the caller. */
hsa_status_t hsa_jov_pointer_info(const void* ptr, hsa_jov_pointer_info_t* info,
                                  void* (*alloc)(size_t), uint32_t* num_agents_accessible,
                                  hsa_agent_t** accessible);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* HSA_HSA_EXT_JOV_H_ */
