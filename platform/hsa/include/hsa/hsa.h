/* The standard part of the HSA runtime interface, limited to what the diagnostics module calls.
 * C linkage and no noexcept: a runtime (or a check program's fake of one) may
 * throw from these calls, and callers must be ready for it.
 * Every get-info call writes its answer through a void*; the width each attribute writes is
 * given next to the attribute, and the caller's buffer must be at least that wide. */
#ifndef HSA_HSA_H_
#define HSA_HSA_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define HSA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#include <stdbool.h>
#define HSA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

typedef enum {
  HSA_STATUS_SUCCESS = 0x0,
  HSA_STATUS_INFO_BREAK = 0x1, /* an iteration callback found what it looked for */
  HSA_STATUS_ERROR = 0x1000,
  HSA_STATUS_ERROR_INVALID_ARGUMENT = 0x1001,
  HSA_STATUS_ERROR_INVALID_QUEUE_CREATION = 0x1002,
  HSA_STATUS_ERROR_INVALID_ALLOCATION = 0x1003,
  HSA_STATUS_ERROR_INVALID_AGENT = 0x1004,
  HSA_STATUS_ERROR_INVALID_REGION = 0x1005,
  HSA_STATUS_ERROR_INVALID_SIGNAL = 0x1006,
  HSA_STATUS_ERROR_INVALID_QUEUE = 0x1007,
  HSA_STATUS_ERROR_OUT_OF_RESOURCES = 0x1008,
  HSA_STATUS_ERROR_INVALID_PACKET_FORMAT = 0x1009,
  HSA_STATUS_ERROR_RESOURCE_FREE = 0x100A,
  HSA_STATUS_ERROR_NOT_INITIALIZED = 0x100B,
  HSA_STATUS_ERROR_INVALID_EXECUTABLE = 0x1015
} hsa_status_t;

typedef enum { HSA_PROFILE_BASE = 0, HSA_PROFILE_FULL = 1 } hsa_profile_t;

typedef enum {
  HSA_DEVICE_TYPE_CPU = 0,
  HSA_DEVICE_TYPE_GPU = 1,
  HSA_DEVICE_TYPE_DSP = 2
} hsa_device_type_t;

typedef enum { HSA_DEFAULT_FLOAT_ROUNDING_MODE_DEFAULT = 0 } hsa_default_float_rounding_mode_t;

typedef struct { uint64_t handle; } hsa_agent_t;
typedef struct { uint64_t handle; } hsa_signal_t;
typedef struct { uint64_t handle; } hsa_code_object_reader_t;
typedef struct { uint64_t handle; } hsa_executable_t;
typedef struct { uint64_t handle; } hsa_executable_symbol_t;
typedef struct { uint64_t handle; } hsa_loaded_code_object_t;
typedef int64_t hsa_signal_value_t;
typedef int hsa_file_t;

/* Runtime references: every successful hsa_init is matched by one hsa_shut_down. */
hsa_status_t hsa_init(void);
hsa_status_t hsa_shut_down(void);
/* *status_string is the runtime's text for the status; it stays owned by the runtime. */
hsa_status_t hsa_status_string(hsa_status_t status, const char** status_string);

/* ---- Agents ---- */
typedef enum {
  HSA_AGENT_INFO_NAME = 0,     /* char[64], zero-terminated */
  HSA_AGENT_INFO_PROFILE = 4,  /* hsa_profile_t, 4 bytes */
  HSA_AGENT_INFO_NODE = 16,    /* uint32_t, 4 bytes */
  HSA_AGENT_INFO_DEVICE = 17   /* hsa_device_type_t, 4 bytes */
} hsa_agent_info_t;

/* Calls callback for each agent until it returns something other than HSA_STATUS_SUCCESS,
 * which is then returned. */
hsa_status_t hsa_iterate_agents(hsa_status_t (*callback)(hsa_agent_t agent, void* data),
                                void* data);
hsa_status_t hsa_agent_get_info(hsa_agent_t agent, hsa_agent_info_t attribute, void* value);

/* ---- Signals ---- */
typedef enum {
  HSA_SIGNAL_CONDITION_EQ = 0,
  HSA_SIGNAL_CONDITION_NE = 1,
  HSA_SIGNAL_CONDITION_LT = 2,
  HSA_SIGNAL_CONDITION_GTE = 3
} hsa_signal_condition_t;

typedef enum { HSA_WAIT_STATE_BLOCKED = 0, HSA_WAIT_STATE_ACTIVE = 1 } hsa_wait_state_t;

hsa_status_t hsa_signal_create(hsa_signal_value_t initial_value, uint32_t num_consumers,
                               const hsa_agent_t* consumers, hsa_signal_t* signal);
hsa_status_t hsa_signal_destroy(hsa_signal_t signal);
void hsa_signal_store_relaxed(hsa_signal_t signal, hsa_signal_value_t value);
void hsa_signal_store_screlease(hsa_signal_t signal, hsa_signal_value_t value);
/* Returns the signal's value once the condition holds (or earlier: callers test it). */
hsa_signal_value_t hsa_signal_wait_scacquire(hsa_signal_t signal, hsa_signal_condition_t condition,
                                             hsa_signal_value_t compare_value,
                                             uint64_t timeout_hint, hsa_wait_state_t wait_state);

/* ---- Queues ---- */
typedef enum { HSA_QUEUE_TYPE_MULTI = 0, HSA_QUEUE_TYPE_SINGLE = 1 } hsa_queue_type_t;
typedef uint32_t hsa_queue_type32_t;

typedef struct hsa_queue_s {
  hsa_queue_type32_t type;
  uint32_t features;
  void* base_address; /* ring of `size` 64-byte packets */
  hsa_signal_t doorbell_signal;
  uint32_t size;      /* a power of two */
  uint32_t reserved1;
  uint64_t id;
} hsa_queue_t;

hsa_status_t hsa_queue_create(hsa_agent_t agent, uint32_t size, hsa_queue_type32_t type,
                              void (*callback)(hsa_status_t status, hsa_queue_t* source,
                                               void* data),
                              void* data, uint32_t private_segment_size,
                              uint32_t group_segment_size, hsa_queue_t** queue);
hsa_status_t hsa_queue_destroy(hsa_queue_t* queue);
uint64_t hsa_queue_load_write_index_relaxed(const hsa_queue_t* queue);
/* Returns the write index before the addition. */
uint64_t hsa_queue_add_write_index_relaxed(const hsa_queue_t* queue, uint64_t value);
void hsa_queue_store_write_index_relaxed(const hsa_queue_t* queue, uint64_t value);

/* ---- Packets ---- */
typedef enum {
  HSA_PACKET_TYPE_INVALID = 1,
  HSA_PACKET_TYPE_KERNEL_DISPATCH = 2
} hsa_packet_type_t;

/* Bit offsets of the fields of a packet header. */
typedef enum {
  HSA_PACKET_HEADER_TYPE = 0,                 /* 8 bits */
  HSA_PACKET_HEADER_BARRIER = 8,              /* 1 bit */
  HSA_PACKET_HEADER_SCACQUIRE_FENCE_SCOPE = 9, /* 2 bits */
  HSA_PACKET_HEADER_SCRELEASE_FENCE_SCOPE = 11 /* 2 bits */
} hsa_packet_header_t;

typedef enum {
  HSA_FENCE_SCOPE_NONE = 0,
  HSA_FENCE_SCOPE_AGENT = 1,
  HSA_FENCE_SCOPE_SYSTEM = 2
} hsa_fence_scope_t;

/* Setup field: number of grid dimensions in its low two bits. */
#define HSA_KERNEL_DISPATCH_PACKET_SETUP_DIMENSIONS 0

typedef struct hsa_kernel_dispatch_packet_s {
  uint16_t header;
  uint16_t setup;
  uint16_t workgroup_size_x;
  uint16_t workgroup_size_y;
  uint16_t workgroup_size_z;
  uint16_t reserved0;
  uint32_t grid_size_x;
  uint32_t grid_size_y;
  uint32_t grid_size_z;
  uint32_t private_segment_size;
  uint32_t group_segment_size;
  uint64_t kernel_object;
  void* kernarg_address;
  uint64_t reserved2;
  hsa_signal_t completion_signal;
} hsa_kernel_dispatch_packet_t;

/* The packet processor reads this exact layout out of the queue's ring. */
HSA_STATIC_ASSERT(sizeof(hsa_kernel_dispatch_packet_t) == 64, "dispatch packet is 64 bytes");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, setup) == 2, "setup at 2");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, workgroup_size_x) == 4, "wg x at 4");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, workgroup_size_y) == 6, "wg y at 6");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, workgroup_size_z) == 8, "wg z at 8");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, reserved0) == 10, "reserved0 at 10");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, grid_size_x) == 12, "grid x at 12");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, grid_size_y) == 16, "grid y at 16");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, grid_size_z) == 20, "grid z at 20");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, private_segment_size) == 24,
                  "private segment size at 24");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, group_segment_size) == 28,
                  "group segment size at 28");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, kernel_object) == 32,
                  "kernel object at 32");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, kernarg_address) == 40,
                  "kernel arguments at 40");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, reserved2) == 48, "reserved2 at 48");
HSA_STATIC_ASSERT(offsetof(hsa_kernel_dispatch_packet_t, completion_signal) == 56,
                  "completion signal at 56");

/* ---- Memory ---- */
hsa_status_t hsa_memory_copy(void* dst, const void* src, size_t size);
hsa_status_t hsa_memory_free(void* ptr);

/* ---- Code objects and executables ---- */
hsa_status_t hsa_code_object_reader_create_from_file(hsa_file_t file,
                                                     hsa_code_object_reader_t* reader);
hsa_status_t hsa_code_object_reader_destroy(hsa_code_object_reader_t reader);

hsa_status_t hsa_executable_create_alt(hsa_profile_t profile,
                                       hsa_default_float_rounding_mode_t rounding_mode,
                                       const char* options, hsa_executable_t* executable);
hsa_status_t hsa_executable_load_agent_code_object(hsa_executable_t executable, hsa_agent_t agent,
                                                   hsa_code_object_reader_t reader,
                                                   const char* options,
                                                   hsa_loaded_code_object_t* loaded_code_object);
hsa_status_t hsa_executable_freeze(hsa_executable_t executable, const char* options);
hsa_status_t hsa_executable_destroy(hsa_executable_t executable);
hsa_status_t hsa_executable_get_symbol(hsa_executable_t executable, const char* module_name,
                                       const char* symbol_name, hsa_agent_t agent,
                                       int32_t call_convention, hsa_executable_symbol_t* symbol);

typedef enum {
  HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_OBJECT = 22,                /* uint64_t, 8 bytes */
  HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_KERNARG_SEGMENT_SIZE = 11,  /* uint32_t, 4 bytes */
  HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_KERNARG_SEGMENT_ALIGNMENT = 12, /* uint32_t, 4 bytes */
  HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_GROUP_SEGMENT_SIZE = 13,    /* uint32_t, 4 bytes */
  HSA_EXECUTABLE_SYMBOL_INFO_KERNEL_PRIVATE_SEGMENT_SIZE = 14   /* uint32_t, 4 bytes */
} hsa_executable_symbol_info_t;

hsa_status_t hsa_executable_symbol_get_info(hsa_executable_symbol_t symbol,
                                            hsa_executable_symbol_info_t attribute, void* value);

#undef HSA_STATIC_ASSERT
#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* HSA_HSA_H_ */
