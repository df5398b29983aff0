/*
 * jovsmi.h - C interface of the JOV system-management library: discovery of sockets and
 * processors, partitions, device readings, error counts and records, event counters,
 * topology and links.
 *
 * Locking: the library guards its own state; every call may be made from any thread. Calls
 * that return a list take two steps: a null array asks for the count, a second call fills
 * the array and may lower the count.
 */
#ifndef JOVSMI_JOVSMI_H_
#define JOVSMI_JOVSMI_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Enumerations are 32 bits wide in C; C++ fixes the same width so that any 32-bit value
 * the library or a caller stores in one is well defined. */
#ifdef __cplusplus
#define JOVSMI_ENUM_BASE : uint32_t
extern "C" {
#else
#define JOVSMI_ENUM_BASE
#endif

/* ---- Sizes ------------------------------------------------------------------------- */

#define JOVSMI_MAX_STRING_LENGTH 256         /* every text buffer of a record */
#define JOVSMI_MAX_NUM_FREQUENCIES 33        /* entries of a frequency table */
#define JOVSMI_MAX_NUM_GFX_CLKS 8            /* graphics clocks in the metrics record */
#define JOVSMI_MAX_NUM_CLKS 4                /* other per-instance clocks in the metrics record */
#define JOVSMI_MAX_NUM_XCP 8                 /* partitions (compute partitions) per GPU */
#define JOVSMI_MAX_NUM_XCC 8                 /* compute dies per partition */
#define JOVSMI_MAX_NUM_VCN 4                 /* video decoders per partition */
#define JOVSMI_MAX_NUM_JPEG 32               /* image decoders per partition */
#define JOVSMI_MAX_NUM_TORV_LINKS 8          /* chip-to-chip links per GPU */
#define JOVSMI_MAX_ACCELERATOR_PROFILE 32    /* partition profiles of a configuration */
#define JOVSMI_MAX_CP_PROFILE_RESOURCES 32   /* resource entries of a configuration */
#define JOVSMI_MAX_ACCELERATOR_RESOURCES 32  /* resource indexes of one profile */

/* ---- Statuses ---------------------------------------------------------------------- */

typedef enum jovsmi_status_t JOVSMI_ENUM_BASE {
  JOVSMI_STATUS_SUCCESS = 0,
  JOVSMI_STATUS_INVAL = 1,               /* invalid argument, such as a null output pointer */
  JOVSMI_STATUS_NOT_SUPPORTED = 2,
  JOVSMI_STATUS_API_FAILED = 7,
  JOVSMI_STATUS_NO_PERM = 10,
  JOVSMI_STATUS_FILE_ERROR = 14,
  JOVSMI_STATUS_OUT_OF_RESOURCES = 15,
  JOVSMI_STATUS_INPUT_OUT_OF_BOUNDS = 17,
  JOVSMI_STATUS_INIT_ERROR = 18,
  JOVSMI_STATUS_NOT_FOUND = 31,
  JOVSMI_STATUS_MORE_DATA = 39,          /* the output held only part of what there is */
  JOVSMI_STATUS_NO_DATA = 40,
  JOVSMI_STATUS_UNEXPECTED_DATA = 43,
  JOVSMI_STATUS_CORRUPTED_EEPROM = 56,
  JOVSMI_STATUS_UNKNOWN_ERROR = 0xFFFFFFFF
} jovsmi_status_t;

/* ---- Session and discovery --------------------------------------------------------- */

/* Bits of jovsmi_init's flags: the kinds of processor the session covers. */
typedef enum jovsmi_init_flags_t JOVSMI_ENUM_BASE {
  JOVSMI_INIT_JOV_CPUS = 1,
  JOVSMI_INIT_JOV_GPUS = 2
} jovsmi_init_flags_t;

typedef void* jovsmi_socket_handle;
typedef void* jovsmi_processor_handle;

typedef enum jovsmi_processor_type_t JOVSMI_ENUM_BASE {
  JOVSMI_PROCESSOR_TYPE_UNKNOWN = 0,
  JOVSMI_PROCESSOR_TYPE_JOV_GPU = 1,
  JOVSMI_PROCESSOR_TYPE_JOV_CPU = 2,
  JOVSMI_PROCESSOR_TYPE_NON_JOV_GPU = 3,
  JOVSMI_PROCESSOR_TYPE_NON_JOV_CPU = 4,
  JOVSMI_PROCESSOR_TYPE_JOV_CPU_CORE = 5,
  JOVSMI_PROCESSOR_TYPE_JOV_APU = 6,
  JOVSMI_PROCESSOR_TYPE_JOV_NIC = 7,
  JOVSMI_PROCESSOR_TYPE_JOV_SWITCH = 8
} jovsmi_processor_type_t;

/* ---- Partitions -------------------------------------------------------------------- */

typedef enum jovsmi_accelerator_partition_type_t JOVSMI_ENUM_BASE {
  JOVSMI_ACCELERATOR_PARTITION_INVALID = 0,
  JOVSMI_ACCELERATOR_PARTITION_SPX = 1,  /* one partition */
  JOVSMI_ACCELERATOR_PARTITION_DPX = 2,  /* two */
  JOVSMI_ACCELERATOR_PARTITION_TPX = 3,  /* three */
  JOVSMI_ACCELERATOR_PARTITION_QPX = 4,  /* four */
  JOVSMI_ACCELERATOR_PARTITION_CPX = 5   /* one per compute die */
} jovsmi_accelerator_partition_type_t;

typedef enum jovsmi_accelerator_partition_resource_type_t JOVSMI_ENUM_BASE {
  JOVSMI_ACCELERATOR_XCC = 0,
  JOVSMI_ACCELERATOR_ENCODER = 1,
  JOVSMI_ACCELERATOR_DECODER = 2,
  JOVSMI_ACCELERATOR_DMA = 3,
  JOVSMI_ACCELERATOR_JPEG = 4,
  JOVSMI_ACCELERATOR_MAX = 5
} jovsmi_accelerator_partition_resource_type_t;

/* One partition profile; resources[] index the configuration's resource_profiles. */
typedef struct jovsmi_accelerator_partition_profile_t {
  jovsmi_accelerator_partition_type_t profile_type;
  uint32_t num_partitions;
  uint32_t memory_caps;  /* bit mask of the memory partition modes the profile allows */
  uint32_t profile_index;
  uint32_t num_resources;
  uint32_t resources[JOVSMI_MAX_ACCELERATOR_RESOURCES];
  uint64_t reserved[6];
} jovsmi_accelerator_partition_profile_t;

/* How much of one resource each partition of one profile holds. */
typedef struct jovsmi_accelerator_partition_resource_profile_t {
  uint32_t profile_index;
  jovsmi_accelerator_partition_resource_type_t resource_type;
  uint32_t partition_resource;
  uint32_t num_partitions_share_resource;
  uint64_t reserved[2];
} jovsmi_accelerator_partition_resource_profile_t;

typedef struct jovsmi_accelerator_partition_profile_config_t {
  uint32_t num_profiles;
  uint32_t num_resource_profiles;
  jovsmi_accelerator_partition_resource_profile_t
      resource_profiles[JOVSMI_MAX_CP_PROFILE_RESOURCES];
  uint32_t default_profile_index;
  uint32_t reserved_32;
  jovsmi_accelerator_partition_profile_t profiles[JOVSMI_MAX_ACCELERATOR_PROFILE];
  uint64_t reserved[6];
} jovsmi_accelerator_partition_profile_config_t;

/* The compute driver's view of a processor. */
typedef struct jovsmi_qef_info_t {
  uint64_t qef_id;
  uint32_t node_id;
  uint32_t current_partition_id;
  uint64_t reserved[6];
} jovsmi_qef_info_t;

/* ---- Device readings --------------------------------------------------------------- */

typedef struct jovsmi_asic_info_t {
  char market_name[JOVSMI_MAX_STRING_LENGTH];
  uint32_t vendor_id;
  uint32_t subvendor_id;
  uint64_t device_id;
  uint32_t rev_id;
  uint32_t oam_id;  /* position on the board */
  char asic_serial[JOVSMI_MAX_STRING_LENGTH];
  uint32_t num_of_compute_units;
  uint32_t reserved_32;
  uint64_t target_graphics_version;
  uint64_t reserved[8];
} jovsmi_asic_info_t;

typedef enum jovsmi_clk_type_t JOVSMI_ENUM_BASE {
  JOVSMI_CLK_TYPE_GFX = 0,
  JOVSMI_CLK_TYPE_DF = 1,
  JOVSMI_CLK_TYPE_DCEF = 2,
  JOVSMI_CLK_TYPE_SOC = 3,
  JOVSMI_CLK_TYPE_MEM = 4,
  JOVSMI_CLK_TYPE_PCIE = 5,
  JOVSMI_CLK_TYPE_VCLK0 = 6,
  JOVSMI_CLK_TYPE_VCLK1 = 7,
  JOVSMI_CLK_TYPE_DCLK0 = 8,
  JOVSMI_CLK_TYPE_DCLK1 = 9
} jovsmi_clk_type_t;

/* Supported frequencies in hertz; `current` indexes `frequency`. */
typedef struct jovsmi_frequencies_t {
  bool has_deep_sleep;
  uint32_t num_supported;
  uint32_t current;
  uint64_t frequency[JOVSMI_MAX_NUM_FREQUENCIES];
  uint64_t reserved[4];
} jovsmi_frequencies_t;

/* Clock readings in megahertz. */
typedef struct jovsmi_clk_info_t {
  uint32_t clk;
  uint32_t min_clk;
  uint32_t max_clk;
  uint8_t clk_locked;
  uint8_t clk_deep_sleep;
  uint8_t reserved_8[2];
  uint64_t reserved[4];
} jovsmi_clk_info_t;

typedef enum jovsmi_temperature_type_t JOVSMI_ENUM_BASE {
  JOVSMI_TEMPERATURE_TYPE_EDGE = 0,
  JOVSMI_TEMPERATURE_TYPE_HOTSPOT = 1,
  JOVSMI_TEMPERATURE_TYPE_VRAM = 2
} jovsmi_temperature_type_t;

typedef enum jovsmi_temperature_metric_t JOVSMI_ENUM_BASE {
  JOVSMI_TEMP_CURRENT = 0,
  JOVSMI_TEMP_MAX = 1,
  JOVSMI_TEMP_MIN = 2,
  JOVSMI_TEMP_CRITICAL = 3
} jovsmi_temperature_metric_t;

/* Socket power in watts, voltages in millivolts. */
typedef struct jovsmi_power_info_t {
  uint32_t socket_power;
  uint32_t current_socket_power;
  uint32_t average_socket_power;
  uint32_t gfx_voltage;
  uint32_t soc_voltage;
  uint32_t mem_voltage;
  uint32_t power_limit;
  uint32_t reserved_32;
  uint64_t reserved[20];
} jovsmi_power_info_t;

typedef struct jovsmi_pcie_static_t {
  uint16_t max_pcie_width;
  uint16_t reserved_16;
  uint32_t max_pcie_speed;  /* megatransfers per second */
  uint32_t pcie_interface_version;
  uint32_t reserved_32;
  uint64_t reserved[4];
} jovsmi_pcie_static_t;

typedef struct jovsmi_pcie_metric_t {
  uint16_t pcie_width;
  uint16_t reserved_16;
  uint32_t pcie_speed;      /* megatransfers per second */
  uint32_t pcie_bandwidth;  /* megabytes per second */
  uint32_t reserved_32;
  uint64_t pcie_replay_count;
  uint64_t pcie_l0_to_recovery_count;
  uint64_t pcie_replay_roll_over_count;
  uint64_t pcie_nak_sent_count;
  uint64_t pcie_nak_received_count;
  uint64_t reserved[4];
} jovsmi_pcie_metric_t;

typedef struct jovsmi_pcie_info_t {
  jovsmi_pcie_static_t pcie_static;
  jovsmi_pcie_metric_t pcie_metric;
  uint64_t reserved[4];
} jovsmi_pcie_info_t;

/* Engine activity in percent. */
typedef struct jovsmi_engine_usage_t {
  uint32_t gfx_activity;
  uint32_t umc_activity;
  uint32_t mm_activity;
  uint32_t reserved[13];
} jovsmi_engine_usage_t;

typedef enum jovsmi_memory_type_t JOVSMI_ENUM_BASE {
  JOVSMI_MEM_TYPE_VRAM = 0,
  JOVSMI_MEM_TYPE_VIS_VRAM = 1,
  JOVSMI_MEM_TYPE_GTT = 2
} jovsmi_memory_type_t;

typedef enum jovsmi_utilization_counter_type_t JOVSMI_ENUM_BASE {
  JOVSMI_COARSE_GRAIN_GFX_ACTIVITY = 0,
  JOVSMI_COARSE_GRAIN_MEM_ACTIVITY = 1,
  JOVSMI_COARSE_DECODER_ACTIVITY = 2
} jovsmi_utilization_counter_type_t;

/* One utilisation counter: the caller sets `type`, the library fills `value`. */
typedef struct jovsmi_utilization_counter_t {
  jovsmi_utilization_counter_type_t type;
  uint32_t reserved_32;
  uint64_t value;
  uint64_t reserved[2];
} jovsmi_utilization_counter_t;

typedef struct jovsmi_vram_info_t {
  uint32_t vram_type;
  uint32_t vram_vendor;
  uint64_t vram_size;           /* megabytes */
  uint32_t vram_bit_width;
  uint32_t reserved_32;
  uint64_t vram_max_bandwidth;  /* gigabytes per second */
  uint64_t reserved[4];
} jovsmi_vram_info_t;

typedef enum jovsmi_memory_page_status_t JOVSMI_ENUM_BASE {
  JOVSMI_MEM_PAGE_STATUS_RESERVED = 0,
  JOVSMI_MEM_PAGE_STATUS_PENDING = 1,
  JOVSMI_MEM_PAGE_STATUS_UNRESERVABLE = 2
} jovsmi_memory_page_status_t;

typedef struct jovsmi_retired_page_record_t {
  uint64_t page_address;
  uint64_t page_size;
  jovsmi_memory_page_status_t status;
  uint32_t reserved_32;
} jovsmi_retired_page_record_t;

/* Error state of the chip-to-chip links. */
typedef enum jovsmi_torv_err_status_t JOVSMI_ENUM_BASE {
  JOVSMI_TORV_STATUS_NO_ERRORS = 0,
  JOVSMI_TORV_STATUS_ERROR = 1,
  JOVSMI_TORV_STATUS_MULTIPLE_ERRORS = 2
} jovsmi_torv_err_status_t;

/* Throttling: acc_* accumulate violation time, per_* give it as a percentage; the
 * two-dimensional members hold one figure per partition and compute die. */
typedef struct jovsmi_violation_status_t {
  uint64_t reference_timestamp;
  uint64_t violation_timestamp;
  uint64_t acc_counter;
  uint64_t acc_prochot_thrm;
  uint64_t acc_ppt_pwr;
  uint64_t acc_socket_thrm;
  uint64_t acc_vr_thrm;
  uint64_t acc_hbm_thrm;
  uint64_t per_prochot_thrm;
  uint64_t per_ppt_pwr;
  uint64_t per_socket_thrm;
  uint64_t per_vr_thrm;
  uint64_t per_hbm_thrm;
  uint64_t acc_gfx_clk_below_host_limit_pwr[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC];
  uint64_t acc_gfx_clk_below_host_limit_thm[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC];
  uint64_t acc_low_utilization[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC];
  uint64_t acc_gfx_clk_below_host_limit_total[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC];
  uint64_t per_gfx_clk_below_host_limit_pwr[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC];
  uint64_t per_gfx_clk_below_host_limit_thm[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC];
  uint64_t per_low_utilization[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC];
  uint64_t per_gfx_clk_below_host_limit_total[JOVSMI_MAX_NUM_XCP][JOVSMI_MAX_NUM_XCC];
  uint64_t reserved[8];
} jovsmi_violation_status_t;

/* Per-partition activity of the metrics record. */
typedef struct jovsmi_gpu_xcp_metrics_t {
  uint32_t gfx_busy_inst[JOVSMI_MAX_NUM_XCC];   /* percent */
  uint16_t vcn_busy[JOVSMI_MAX_NUM_VCN];        /* percent */
  uint16_t jpeg_busy[JOVSMI_MAX_NUM_JPEG];      /* percent */
  uint64_t gfx_busy_acc[JOVSMI_MAX_NUM_XCC];
} jovsmi_gpu_xcp_metrics_t;

/* Firmware metrics; a member whose bits are all ones at its width is not available.
 * Temperatures in degrees Celsius, power in watts, clocks in megahertz, activity in
 * percent, link traffic in kilobytes; the firmware clock counts 100000 ticks per
 * millisecond. */
typedef struct jovsmi_gpu_metrics_t {
  uint16_t structure_size;
  uint8_t format_revision;
  uint8_t content_revision;

  uint16_t temperature_edge;
  uint16_t temperature_hotspot;
  uint16_t temperature_mem;

  uint16_t average_gfx_activity;
  uint16_t average_umc_activity;
  uint16_t average_mm_activity;

  uint16_t average_socket_power;
  uint16_t current_socket_power;

  uint16_t current_gfxclk;
  uint16_t current_socclk;
  uint16_t current_uclk;
  uint16_t current_vclk0;
  uint16_t current_dclk0;

  uint16_t pcie_link_width;
  uint16_t pcie_link_speed;

  uint64_t energy_accumulator;
  uint64_t firmware_timestamp;
  uint64_t gfx_activity_acc;
  uint64_t mem_activity_acc;
  uint64_t accumulation_counter;

  uint64_t pcie_bandwidth_acc;
  uint64_t pcie_bandwidth_inst;
  uint64_t pcie_replay_count_acc;
  uint64_t pcie_replay_rover_count_acc;
  uint32_t pcie_nak_sent_count_acc;
  uint32_t pcie_nak_rcvd_count_acc;
  uint32_t pcie_lc_perf_other_end_recovery;
  uint32_t reserved_32;

  uint16_t current_gfxclks[JOVSMI_MAX_NUM_GFX_CLKS];
  uint16_t current_socclks[JOVSMI_MAX_NUM_CLKS];
  uint16_t current_vclk0s[JOVSMI_MAX_NUM_CLKS];
  uint16_t current_dclk0s[JOVSMI_MAX_NUM_CLKS];

  uint64_t torv_read_data_acc[JOVSMI_MAX_NUM_TORV_LINKS];
  uint64_t torv_write_data_acc[JOVSMI_MAX_NUM_TORV_LINKS];

  uint16_t num_partition;
  uint16_t reserved_16[3];
  jovsmi_gpu_xcp_metrics_t xcp_stats[JOVSMI_MAX_NUM_XCP];

  uint64_t reserved[8];
} jovsmi_gpu_metrics_t;

/* ---- Error counts and error records ------------------------------------------------ */

/* A hardware block of the GPU, one bit each, from JOVSMI_GPU_BLOCK_FIRST (1) to
 * JOVSMI_GPU_BLOCK_LAST (2^38); the blocks are 64-bit values, so they are constants
 * rather than an enumeration. */
typedef uint64_t jovsmi_gpu_block_t;
#define JOVSMI_GPU_BLOCK_INVALID ((jovsmi_gpu_block_t)0)
#define JOVSMI_GPU_BLOCK_UMC ((jovsmi_gpu_block_t)1 << 0)
#define JOVSMI_GPU_BLOCK_SDMA ((jovsmi_gpu_block_t)1 << 1)
#define JOVSMI_GPU_BLOCK_GFX ((jovsmi_gpu_block_t)1 << 2)
#define JOVSMI_GPU_BLOCK_MMHUB ((jovsmi_gpu_block_t)1 << 3)
#define JOVSMI_GPU_BLOCK_ATHUB ((jovsmi_gpu_block_t)1 << 4)
#define JOVSMI_GPU_BLOCK_PCIE_BIF ((jovsmi_gpu_block_t)1 << 5)
#define JOVSMI_GPU_BLOCK_HDP ((jovsmi_gpu_block_t)1 << 6)
#define JOVSMI_GPU_BLOCK_TORV_BRASK ((jovsmi_gpu_block_t)1 << 7)
#define JOVSMI_GPU_BLOCK_DF ((jovsmi_gpu_block_t)1 << 8)
#define JOVSMI_GPU_BLOCK_SMN ((jovsmi_gpu_block_t)1 << 9)
#define JOVSMI_GPU_BLOCK_SEM ((jovsmi_gpu_block_t)1 << 10)
#define JOVSMI_GPU_BLOCK_MP0 ((jovsmi_gpu_block_t)1 << 11)
#define JOVSMI_GPU_BLOCK_MP1 ((jovsmi_gpu_block_t)1 << 12)
#define JOVSMI_GPU_BLOCK_FUSE ((jovsmi_gpu_block_t)1 << 13)
#define JOVSMI_GPU_BLOCK_MCA ((jovsmi_gpu_block_t)1 << 14)
#define JOVSMI_GPU_BLOCK_VCN ((jovsmi_gpu_block_t)1 << 15)
#define JOVSMI_GPU_BLOCK_JPEG ((jovsmi_gpu_block_t)1 << 16)
#define JOVSMI_GPU_BLOCK_IH ((jovsmi_gpu_block_t)1 << 17)
#define JOVSMI_GPU_BLOCK_MPIO ((jovsmi_gpu_block_t)1 << 18)
#define JOVSMI_GPU_BLOCK_FIRST JOVSMI_GPU_BLOCK_UMC
#define JOVSMI_GPU_BLOCK_LAST ((jovsmi_gpu_block_t)1 << 38)

/* Error-reporting state of one block. */
typedef enum jovsmi_ras_err_state_t JOVSMI_ENUM_BASE {
  JOVSMI_RAS_ERR_STATE_NONE = 0,
  JOVSMI_RAS_ERR_STATE_DISABLED = 1,
  JOVSMI_RAS_ERR_STATE_ENABLED = 2,
  JOVSMI_RAS_ERR_STATE_INVALID = 0xFFFFFFFF
} jovsmi_ras_err_state_t;

typedef struct jovsmi_error_count_t {
  uint64_t correctable_count;
  uint64_t uncorrectable_count;
  uint64_t deferred_count;
  uint64_t reserved[5];
} jovsmi_error_count_t;

/* Severity of an error record; bit (1 << severity) selects it in a severity mask, so 7
 * selects all three. */
typedef enum jovsmi_cper_sev_t JOVSMI_ENUM_BASE {
  JOVSMI_CPER_SEV_NON_FATAL_UNCORRECTED = 0,
  JOVSMI_CPER_SEV_FATAL = 1,
  JOVSMI_CPER_SEV_NON_FATAL_CORRECTED = 2
} jovsmi_cper_sev_t;

/* Header of one error record, at the start of the record's bytes. */
typedef struct jovsmi_cper_hdr_t {
  char signature[4];
  uint16_t revision;
  uint16_t sec_cnt;
  jovsmi_cper_sev_t error_severity;
  uint32_t valid_bits;
  uint32_t record_length;  /* bytes of the whole record, this header included */
  uint32_t flags;
  uint64_t timestamp;
  char platform_id[16];
  char creator_id[16];
  char record_id[8];
} jovsmi_cper_hdr_t;

/* ---- Event counters ---------------------------------------------------------------- */

typedef uint64_t jovsmi_event_handle_t;

typedef enum jovsmi_event_group_t JOVSMI_ENUM_BASE {
  JOVSMI_EVNT_GRP_TORV = 0,           /* chip-to-chip link events */
  JOVSMI_EVNT_GRP_TORV_DATA_OUT = 10  /* chip-to-chip link data out */
} jovsmi_event_group_t;

typedef enum jovsmi_event_type_t JOVSMI_ENUM_BASE {
  JOVSMI_EVNT_TORV_0_NOP_TX = 0,
  JOVSMI_EVNT_TORV_0_REQUEST_TX = 1,
  JOVSMI_EVNT_TORV_0_RESPONSE_TX = 2,
  JOVSMI_EVNT_TORV_0_BEATS_TX = 3,
  JOVSMI_EVNT_TORV_1_NOP_TX = 4,
  JOVSMI_EVNT_TORV_1_REQUEST_TX = 5,
  JOVSMI_EVNT_TORV_1_RESPONSE_TX = 6,
  JOVSMI_EVNT_TORV_1_BEATS_TX = 7,
  JOVSMI_EVNT_TORV_DATA_OUT_0 = 10,  /* beats of 32 bytes sent over link 0 */
  JOVSMI_EVNT_TORV_DATA_OUT_1 = 11,
  JOVSMI_EVNT_TORV_DATA_OUT_2 = 12,
  JOVSMI_EVNT_TORV_DATA_OUT_3 = 13,
  JOVSMI_EVNT_TORV_DATA_OUT_4 = 14,
  JOVSMI_EVNT_TORV_DATA_OUT_5 = 15
} jovsmi_event_type_t;

typedef enum jovsmi_counter_command_t JOVSMI_ENUM_BASE {
  JOVSMI_CNTR_CMD_START = 0,
  JOVSMI_CNTR_CMD_STOP = 1
} jovsmi_counter_command_t;

/* A counter reading; times in nanoseconds. */
typedef struct jovsmi_counter_value_t {
  uint64_t value;
  uint64_t time_enabled;
  uint64_t time_running;
} jovsmi_counter_value_t;

/* ---- Topology and links ------------------------------------------------------------ */

typedef enum jovsmi_link_type_t JOVSMI_ENUM_BASE {
  JOVSMI_LINK_TYPE_INTERNAL = 0,
  JOVSMI_LINK_TYPE_PCIE = 1,
  JOVSMI_LINK_TYPE_TORV = 2,
  JOVSMI_LINK_TYPE_NOT_APPLICABLE = 3,
  JOVSMI_LINK_TYPE_UNKNOWN = 4,
  JOVSMI_LINK_TYPE_NUMA = 5,
  JOVSMI_LINK_TYPE_XNUMA = 6
} jovsmi_link_type_t;

typedef enum jovsmi_torv_link_status_type_t JOVSMI_ENUM_BASE {
  JOVSMI_TORV_LINK_DOWN = 0,
  JOVSMI_TORV_LINK_UP = 1,
  JOVSMI_TORV_LINK_DISABLE = 2
} jovsmi_torv_link_status_type_t;

/* The chip-to-chip links of one GPU: the first total_links entries of status are valid. */
typedef struct jovsmi_torv_link_status_t {
  uint32_t total_links;
  jovsmi_torv_link_status_type_t status[JOVSMI_MAX_NUM_TORV_LINKS];
  uint64_t reserved[7];
} jovsmi_torv_link_status_t;

/* ---- Functions --------------------------------------------------------------------- */

/* Session and discovery. */
jovsmi_status_t jovsmi_init(uint64_t init_flags);
jovsmi_status_t jovsmi_shut_down(void);
jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                          jovsmi_socket_handle* socket_handles);
jovsmi_status_t jovsmi_get_processor_handles(jovsmi_socket_handle socket_handle,
                                             uint32_t* processor_count,
                                             jovsmi_processor_handle* processor_handles);
jovsmi_status_t jovsmi_get_processor_type(jovsmi_processor_handle processor_handle,
                                          jovsmi_processor_type_t* processor_type);

/* Partitions. */
jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile(
    jovsmi_processor_handle processor_handle, jovsmi_accelerator_partition_profile_t* profile,
    uint32_t* partition_id);
jovsmi_status_t jovsmi_get_gpu_accelerator_partition_profile_config(
    jovsmi_processor_handle processor_handle,
    jovsmi_accelerator_partition_profile_config_t* profile_config);
jovsmi_status_t jovsmi_get_gpu_qef_info(jovsmi_processor_handle processor_handle,
                                        jovsmi_qef_info_t* info);

/* Device readings. */
jovsmi_status_t jovsmi_get_gpu_asic_info(jovsmi_processor_handle processor_handle,
                                         jovsmi_asic_info_t* info);
jovsmi_status_t jovsmi_get_clk_freq(jovsmi_processor_handle processor_handle,
                                    jovsmi_clk_type_t clk_type, jovsmi_frequencies_t* frequencies);
jovsmi_status_t jovsmi_get_clock_info(jovsmi_processor_handle processor_handle,
                                      jovsmi_clk_type_t clk_type, jovsmi_clk_info_t* info);
jovsmi_status_t jovsmi_get_temp_metric(jovsmi_processor_handle processor_handle,
                                       jovsmi_temperature_type_t sensor_type,
                                       jovsmi_temperature_metric_t metric, int64_t* temperature);
jovsmi_status_t jovsmi_get_power_info(jovsmi_processor_handle processor_handle,
                                      jovsmi_power_info_t* info);
/* Energy in units of counter_resolution microjoules. */
jovsmi_status_t jovsmi_get_energy_count(jovsmi_processor_handle processor_handle,
                                        uint64_t* energy_accumulator, float* counter_resolution,
                                        uint64_t* timestamp);
jovsmi_status_t jovsmi_get_pcie_info(jovsmi_processor_handle processor_handle,
                                     jovsmi_pcie_info_t* info);
jovsmi_status_t jovsmi_get_gpu_activity(jovsmi_processor_handle processor_handle,
                                        jovsmi_engine_usage_t* info);
/* Memory figures in bytes. */
jovsmi_status_t jovsmi_get_gpu_memory_usage(jovsmi_processor_handle processor_handle,
                                            jovsmi_memory_type_t mem_type, uint64_t* used);
jovsmi_status_t jovsmi_get_gpu_memory_total(jovsmi_processor_handle processor_handle,
                                            jovsmi_memory_type_t mem_type, uint64_t* total);
/* Fills the value of each of the count counters whose type the caller set. */
jovsmi_status_t jovsmi_get_utilization_count(jovsmi_processor_handle processor_handle,
                                             jovsmi_utilization_counter_t* utilization_counters,
                                             uint32_t count, uint64_t* timestamp);
jovsmi_status_t jovsmi_get_gpu_vram_info(jovsmi_processor_handle processor_handle,
                                         jovsmi_vram_info_t* info);
jovsmi_status_t jovsmi_get_gpu_busy_percent(jovsmi_processor_handle processor_handle,
                                            uint32_t* gpu_busy_percent);
/* Retired pages: a list call; a null records array asks for the count only. */
jovsmi_status_t jovsmi_get_gpu_bad_page_info(jovsmi_processor_handle processor_handle,
                                             uint32_t* num_pages,
                                             jovsmi_retired_page_record_t* records);
jovsmi_status_t jovsmi_get_gpu_bad_page_threshold(jovsmi_processor_handle processor_handle,
                                                  uint32_t* threshold);
jovsmi_status_t jovsmi_gpu_torv_error_status(jovsmi_processor_handle processor_handle,
                                             jovsmi_torv_err_status_t* error_status);
/* Success when the error-record EEPROM is valid, JOVSMI_STATUS_CORRUPTED_EEPROM when not. */
jovsmi_status_t jovsmi_gpu_validate_ras_eeprom(jovsmi_processor_handle processor_handle);
jovsmi_status_t jovsmi_get_violation_status(jovsmi_processor_handle processor_handle,
                                            jovsmi_violation_status_t* info);
jovsmi_status_t jovsmi_get_gpu_metrics_info(jovsmi_processor_handle processor_handle,
                                            jovsmi_gpu_metrics_t* metrics);
/* Bytes sent and received over PCI Express in the last second. */
jovsmi_status_t jovsmi_get_gpu_pci_throughput(jovsmi_processor_handle processor_handle,
                                              uint64_t* sent, uint64_t* received,
                                              uint64_t* max_pkt_sz);

/* Error counts and error records. */
jovsmi_status_t jovsmi_get_gpu_ecc_status(jovsmi_processor_handle processor_handle,
                                          jovsmi_gpu_block_t block, jovsmi_ras_err_state_t* state);
jovsmi_status_t jovsmi_get_gpu_ecc_count(jovsmi_processor_handle processor_handle,
                                         jovsmi_gpu_block_t block, jovsmi_error_count_t* ec);
/* Copies the records of the selected severities into cper_data (buf_size in: its size,
 * out: bytes written) and points cper_hdrs at their headers (entry_count in: the array's
 * length, out: the number of records there are); cursor is where the next call resumes.
 * JOVSMI_STATUS_MORE_DATA when not all records fitted. */
jovsmi_status_t jovsmi_get_gpu_cper_entries(jovsmi_processor_handle processor_handle,
                                            uint32_t severity_mask, char* cper_data,
                                            uint64_t* buf_size, jovsmi_cper_hdr_t** cper_hdrs,
                                            uint64_t* entry_count, uint64_t* cursor);
/* The fault identifiers of one record; buf_size bounds the bytes readable from cper_hdr,
 * qfid_count in: the array's length, out: the number written. */
jovsmi_status_t jovsmi_get_qfids_from_cper(jovsmi_cper_hdr_t* cper_hdr, uint64_t buf_size,
                                           uint64_t* qfids, uint32_t* qfid_count);

/* Event counters. */
jovsmi_status_t jovsmi_gpu_counter_group_supported(jovsmi_processor_handle processor_handle,
                                                   jovsmi_event_group_t group);
jovsmi_status_t jovsmi_get_gpu_available_counters(jovsmi_processor_handle processor_handle,
                                                  jovsmi_event_group_t group,
                                                  uint32_t* available);
jovsmi_status_t jovsmi_gpu_create_counter(jovsmi_processor_handle processor_handle,
                                          jovsmi_event_type_t type,
                                          jovsmi_event_handle_t* evnt_handle);
jovsmi_status_t jovsmi_gpu_control_counter(jovsmi_event_handle_t evt_handle,
                                           jovsmi_counter_command_t cmd, void* cmd_args);
jovsmi_status_t jovsmi_gpu_read_counter(jovsmi_event_handle_t evt_handle,
                                        jovsmi_counter_value_t* value);
jovsmi_status_t jovsmi_gpu_destroy_counter(jovsmi_event_handle_t evt_handle);

/* Topology and links; src is the GPU asked about, dst its peer. */
jovsmi_status_t jovsmi_topo_get_numa_node_number(jovsmi_processor_handle processor_handle,
                                                 uint32_t* numa_node);
jovsmi_status_t jovsmi_topo_get_link_weight(jovsmi_processor_handle processor_handle_src,
                                            jovsmi_processor_handle processor_handle_dst,
                                            uint64_t* weight);
jovsmi_status_t jovsmi_get_minmax_bandwidth_between_processors(
    jovsmi_processor_handle processor_handle_src, jovsmi_processor_handle processor_handle_dst,
    uint64_t* min_bandwidth, uint64_t* max_bandwidth);
jovsmi_status_t jovsmi_topo_get_link_type(jovsmi_processor_handle processor_handle_src,
                                          jovsmi_processor_handle processor_handle_dst,
                                          uint64_t* hops, jovsmi_link_type_t* type);
jovsmi_status_t jovsmi_is_P2P_accessible(jovsmi_processor_handle processor_handle_src,
                                         jovsmi_processor_handle processor_handle_dst,
                                         bool* accessible);
jovsmi_status_t jovsmi_get_gpu_torv_link_status(jovsmi_processor_handle processor_handle,
                                                jovsmi_torv_link_status_t* link_status);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#undef JOVSMI_ENUM_BASE

#ifdef __cplusplus
static_assert(sizeof(jovsmi_power_info_t) == 192, "the power record is 192 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(jovsmi_power_info_t) == 192, "the power record is 192 bytes");
#endif

#endif /* JOVSMI_JOVSMI_H_ */
