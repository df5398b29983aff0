// Public interface of the monitoring service: status codes, field identifiers and the plain
// records that cross the service's boundary. Records have fixed array bounds so they can be
// copied and sent as they are.
#ifndef KIV_KIV_H_
#define KIV_KIV_H_

#include <stdbool.h>
#include <stdint.h>

#define KIV_MAX_STR_LENGTH 256
#define KIV_GROUP_MAX_ENTITIES 64
#define KIV_MAX_NUM_FIELDS_PER_FIELD_GROUP 128
#define KIV_MAX_NUM_DEVICES 128
#define KIV_MAX_NUM_JOB_GPUS 16
#define KIV_MAX_NUM_JOB_PROCESSES 64

typedef enum : uint32_t {
  KIV_ST_OK = 0,
  KIV_ST_NOT_SUPPORTED = 1,
  KIV_ST_SMI_ERROR = 2,
  KIV_ST_FAIL_LOAD_MODULE = 3,
  KIV_ST_INVALID_HANDLER = 4,
  KIV_ST_BAD_PARAMETER = 5,
  KIV_ST_NOT_FOUND = 6,
  KIV_ST_CONFLICT = 7,
  KIV_ST_CLIENT_ERROR = 8,
  KIV_ST_ALREADY_EXIST = 9,
  KIV_ST_MAX_LIMIT = 10,
  KIV_ST_INSUFF_RESOURCES = 11,
  KIV_ST_FILE_ERROR = 12,
  KIV_ST_NO_DATA = 13,
  KIV_ST_PERM_ERROR = 14,
  KIV_ST_CORRUPTED_EEPROM = 15,
  KIV_ST_DISABLED_MODULE = 16,
  KIV_ST_GROUP_NOT_FOUND = 17,
  KIV_ST_FLDGROUP_NOT_FOUND = 18,
  KIV_ST_UNKNOWN_ERROR = 0xFFFFFFFFu,
} kiv_status_t;

// Field identifiers. Each family occupies a decimal block; values between families are unassigned.
typedef enum : uint32_t {
  KIV_FI_INVALID = 0,
  KIV_FI_GPU_COUNT = 1,
  KIV_FI_DEV_NAME = 2,
  KIV_FI_OAM_ID = 3,
  KIV_FI_DEV_ID = 4,
  KIV_FI_REV_ID = 5,
  KIV_FI_TARGET_GRAPHICS_VERSION = 6,
  KIV_FI_NUM_OF_COMPUTE_UNITS = 7,
  KIV_FI_UUID = 8,
  KIV_FI_GPU_PARTITION_COUNT = 9,
  KIV_FI_QEF_ID = 10,
  KIV_FI_GPU_CLOCK = 100,
  KIV_FI_MEM_CLOCK = 101,
  KIV_FI_GPU_CLOCK_MIN = 102,
  KIV_FI_GPU_CLOCK_MAX = 103,
  KIV_FI_SOC_CLOCK = 104,
  KIV_FI_VCLK0 = 105,
  KIV_FI_DCLK0 = 106,
  KIV_FI_MEMORY_TEMP = 200,
  KIV_FI_GPU_TEMP = 201,
  KIV_FI_GPU_JUNCTION_TEMP = 202,
  KIV_FI_POWER_USAGE = 300,
  KIV_FI_GPU_ENERGY = 301,
  KIV_FI_PCIE_TX = 400,
  KIV_FI_PCIE_RX = 401,
  KIV_FI_PCIE_BANDWIDTH = 402,
  KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY = 403,
  KIV_FI_PCIE_NAK_RCVD_COUNT_ACC = 404,
  KIV_FI_PCIE_NAK_SENT_COUNT_ACC = 405,
  KIV_FI_PCIE_SPEED = 406,
  KIV_FI_PCIE_MAX_SPEED = 407,
  KIV_FI_PCIE_REPLAY_ROLLOVER = 408,
  KIV_FI_PCIE_BANDWIDTH_BIDIR = 409,
  KIV_FI_GPU_UTIL = 500,
  KIV_FI_GPU_MEMORY_USAGE = 501,
  KIV_FI_GPU_MEMORY_TOTAL = 502,
  KIV_FI_GPU_MM_ENC_UTIL = 503,
  KIV_FI_GPU_MM_DEC_UTIL = 504,
  KIV_FI_GPU_MEMORY_ACTIVITY = 505,
  KIV_FI_GPU_MEMORY_MAX_BANDWIDTH = 506,
  KIV_FI_GPU_MEMORY_CUR_BANDWIDTH = 507,
  KIV_FI_GPU_BUSY_PERCENT = 508,
  KIV_FI_GFX_ACTIVITY_ACC = 509,
  KIV_FI_MEM_ACTIVITY_ACC = 510,
  KIV_FI_ACCUMULATION_COUNTER = 511,
  KIV_FI_GPU_MEMORY_FREE = 512,
  KIV_FI_GPU_VIS_VRAM_TOTAL = 513,
  KIV_FI_GPU_VIS_VRAM_USED = 514,
  KIV_FI_GPU_VIS_VRAM_FREE = 515,
  KIV_FI_GPU_GTT_TOTAL = 516,
  KIV_FI_GPU_GTT_USED = 517,
  KIV_FI_GPU_GTT_FREE = 518,
  KIV_FI_GPU_GFX_BUSY_INST = 519,
  KIV_FI_GPU_VCN_BUSY_INST = 520,
  KIV_FI_GPU_JPEG_BUSY_INST = 521,
  KIV_FI_GPU_PAGE_RETRIED = 550,
  KIV_FI_ECC_CORRECT_TOTAL = 600,
  KIV_FI_ECC_UNCORRECT_TOTAL = 601,
  KIV_FI_ECC_SDMA_CE = 602,
  KIV_FI_ECC_FIRST = 602,
  KIV_FI_ECC_SDMA_UE = 603,
  KIV_FI_ECC_GFX_CE = 604,
  KIV_FI_ECC_GFX_UE = 605,
  KIV_FI_ECC_MMHUB_CE = 606,
  KIV_FI_ECC_MMHUB_UE = 607,
  KIV_FI_ECC_ATHUB_CE = 608,
  KIV_FI_ECC_ATHUB_UE = 609,
  KIV_FI_ECC_PCIE_BIF_CE = 610,
  KIV_FI_ECC_PCIE_BIF_UE = 611,
  KIV_FI_ECC_HDP_CE = 612,
  KIV_FI_ECC_HDP_UE = 613,
  KIV_FI_ECC_TORV_BRASK_CE = 614,
  KIV_FI_ECC_TORV_BRASK_UE = 615,
  KIV_FI_ECC_DF_CE = 616,
  KIV_FI_ECC_DF_UE = 617,
  KIV_FI_ECC_SMN_CE = 618,
  KIV_FI_ECC_SMN_UE = 619,
  KIV_FI_ECC_SEM_CE = 620,
  KIV_FI_ECC_SEM_UE = 621,
  KIV_FI_ECC_MP0_CE = 622,
  KIV_FI_ECC_MP0_UE = 623,
  KIV_FI_ECC_MP1_CE = 624,
  KIV_FI_ECC_MP1_UE = 625,
  KIV_FI_ECC_FUSE_CE = 626,
  KIV_FI_ECC_FUSE_UE = 627,
  KIV_FI_ECC_UMC_CE = 628,
  KIV_FI_ECC_UMC_UE = 629,
  KIV_FI_ECC_MCA_CE = 630,
  KIV_FI_ECC_MCA_UE = 631,
  KIV_FI_ECC_VCN_CE = 632,
  KIV_FI_ECC_VCN_UE = 633,
  KIV_FI_ECC_JPEG_CE = 634,
  KIV_FI_ECC_JPEG_UE = 635,
  KIV_FI_ECC_IH_CE = 636,
  KIV_FI_ECC_IH_UE = 637,
  KIV_FI_ECC_MPIO_CE = 638,
  KIV_FI_ECC_MPIO_UE = 639,
  KIV_FI_ECC_SDMA_DE = 640,
  KIV_FI_ECC_GFX_DE = 641,
  KIV_FI_ECC_MMHUB_DE = 642,
  KIV_FI_ECC_ATHUB_DE = 643,
  KIV_FI_ECC_PCIE_BIF_DE = 644,
  KIV_FI_ECC_HDP_DE = 645,
  KIV_FI_ECC_TORV_BRASK_DE = 646,
  KIV_FI_ECC_DF_DE = 647,
  KIV_FI_ECC_SMN_DE = 648,
  KIV_FI_ECC_SEM_DE = 649,
  KIV_FI_ECC_MP0_DE = 650,
  KIV_FI_ECC_MP1_DE = 651,
  KIV_FI_ECC_FUSE_DE = 652,
  KIV_FI_ECC_UMC_DE = 653,
  KIV_FI_ECC_MCA_DE = 654,
  KIV_FI_ECC_VCN_DE = 655,
  KIV_FI_ECC_JPEG_DE = 656,
  KIV_FI_ECC_IH_DE = 657,
  KIV_FI_ECC_MPIO_DE = 658,
  KIV_FI_ECC_DEFERRED_TOTAL = 659,
  KIV_FI_ECC_LAST = 659,
  KIV_FI_QFID = 680,
  KIV_FI_TORV_0_READ_KB = 700,
  KIV_FI_TORV_1_READ_KB = 701,
  KIV_FI_TORV_2_READ_KB = 702,
  KIV_FI_TORV_3_READ_KB = 703,
  KIV_FI_TORV_4_READ_KB = 704,
  KIV_FI_TORV_5_READ_KB = 705,
  KIV_FI_TORV_6_READ_KB = 706,
  KIV_FI_TORV_7_READ_KB = 707,
  KIV_FI_TORV_0_WRITE_KB = 708,
  KIV_FI_TORV_1_WRITE_KB = 709,
  KIV_FI_TORV_2_WRITE_KB = 710,
  KIV_FI_TORV_3_WRITE_KB = 711,
  KIV_FI_TORV_4_WRITE_KB = 712,
  KIV_FI_TORV_5_WRITE_KB = 713,
  KIV_FI_TORV_6_WRITE_KB = 714,
  KIV_FI_TORV_7_WRITE_KB = 715,
  KIV_FI_TORV_TOTAL_READ_KB = 716,
  KIV_FI_TORV_TOTAL_WRITE_KB = 717,
  KIV_FI_PROF_OCCUPANCY_PERCENT = 800,
  KIV_FI_PROF_ACTIVE_CYCLES = 801,
  KIV_FI_PROF_ACTIVE_WAVES = 802,
  KIV_FI_PROF_ELAPSED_CYCLES = 803,
  KIV_FI_PROF_TENSOR_ACTIVE_PERCENT = 804,
  KIV_FI_PROF_GPU_UTIL_PERCENT = 805,
  KIV_FI_PROF_EVAL_MEM_R_BW = 806,
  KIV_FI_PROF_EVAL_MEM_W_BW = 807,
  KIV_FI_PROF_EVAL_FLOPS_16 = 808,
  KIV_FI_PROF_EVAL_FLOPS_32 = 809,
  KIV_FI_PROF_EVAL_FLOPS_64 = 810,
  KIV_FI_PROF_VALU_PIPE_ISSUE_UTIL = 811,
  KIV_FI_PROF_SM_ACTIVE = 812,
  KIV_FI_PROF_OCC_PER_ACTIVE_CU = 813,
  KIV_FI_PROF_OCC_ELAPSED = 814,
  KIV_FI_PROF_EVAL_FLOPS_16_PERCENT = 815,
  KIV_FI_PROF_EVAL_FLOPS_32_PERCENT = 816,
  KIV_FI_PROF_EVAL_FLOPS_64_PERCENT = 817,
  KIV_FI_PROF_CPC_CPC_STAT_BUSY = 818,
  KIV_FI_PROF_CPC_CPC_STAT_IDLE = 819,
  KIV_FI_PROF_CPC_CPC_STAT_STALL = 820,
  KIV_FI_PROF_CPC_CPC_TCIU_BUSY = 821,
  KIV_FI_PROF_CPC_CPC_TCIU_IDLE = 822,
  KIV_FI_PROF_CPC_CPC_UTCL2IU_BUSY = 823,
  KIV_FI_PROF_CPC_CPC_UTCL2IU_IDLE = 824,
  KIV_FI_PROF_CPC_CPC_UTCL2IU_STALL = 825,
  KIV_FI_PROF_CPC_ME1_BUSY_FOR_PACKET_DECODE = 826,
  KIV_FI_PROF_CPC_ME1_DC0_SPI_BUSY = 827,
  KIV_FI_PROF_CPC_UTCL1_STALL_ON_TRANSLATION = 828,
  KIV_FI_PROF_CPC_ALWAYS_COUNT = 829,
  KIV_FI_PROF_CPC_ADC_VALID_CHUNK_NOT_AVAIL = 830,
  KIV_FI_PROF_CPC_ADC_DISPATCH_ALLOC_DONE = 831,
  KIV_FI_PROF_CPC_ADC_VALID_CHUNK_END = 832,
  KIV_FI_PROF_CPC_SYNC_FIFO_FULL_LEVEL = 833,
  KIV_FI_PROF_CPC_SYNC_FIFO_FULL = 834,
  KIV_FI_PROF_CPC_GD_BUSY = 835,
  KIV_FI_PROF_CPC_TG_SEND = 836,
  KIV_FI_PROF_CPC_WALK_NEXT_CHUNK = 837,
  KIV_FI_PROF_CPC_STALLED_BY_SE0_SPI = 838,
  KIV_FI_PROF_CPC_STALLED_BY_SE1_SPI = 839,
  KIV_FI_PROF_CPC_STALLED_BY_SE2_SPI = 840,
  KIV_FI_PROF_CPC_STALLED_BY_SE3_SPI = 841,
  KIV_FI_PROF_CPC_LTE_ALL = 842,
  KIV_FI_PROF_CPC_SYNC_WRREQ_FIFO_BUSY = 843,
  KIV_FI_PROF_CPC_CANE_BUSY = 844,
  KIV_FI_PROF_CPC_CANE_STALL = 845,
  KIV_FI_PROF_CPF_CMP_UTCL1_STALL_ON_TRANSLATION = 846,
  KIV_FI_PROF_CPF_CPF_STAT_BUSY = 847,
  KIV_FI_PROF_CPF_CPF_STAT_IDLE = 848,
  KIV_FI_PROF_CPF_CPF_STAT_STALL = 849,
  KIV_FI_PROF_CPF_CPF_TCIU_BUSY = 850,
  KIV_FI_PROF_CPF_CPF_TCIU_IDLE = 851,
  KIV_FI_PROF_CPF_CPF_TCIU_STALL = 852,
  KIV_FI_PROF_SIMD_UTILIZATION = 853,
  KIV_EVNT_TORV_0_NOP_TX = 1000,
  KIV_EVNT_TORV_0_REQ_TX = 1001,
  KIV_EVNT_TORV_0_RESP_TX = 1002,
  KIV_EVNT_TORV_0_BEATS_TX = 1003,
  KIV_EVNT_TORV_1_NOP_TX = 1004,
  KIV_EVNT_TORV_1_REQ_TX = 1005,
  KIV_EVNT_TORV_1_RESP_TX = 1006,
  KIV_EVNT_TORV_1_BEATS_TX = 1007,
  KIV_EVNT_TORV_0_THRPUT = 1500,
  KIV_EVNT_TORV_1_THRPUT = 1501,
  KIV_EVNT_TORV_2_THRPUT = 1502,
  KIV_EVNT_TORV_3_THRPUT = 1503,
  KIV_EVNT_TORV_4_THRPUT = 1504,
  KIV_EVNT_TORV_5_THRPUT = 1505,
  KIV_EVNT_NOTIF_VMFAULT = 2000,
  KIV_EVNT_NOTIF_FIRST = 2000,
  KIV_EVNT_NOTIF_THERMAL_THROTTLE = 2001,
  KIV_EVNT_NOTIF_PRE_RESET = 2002,
  KIV_EVNT_NOTIF_POST_RESET = 2003,
  KIV_EVNT_NOTIF_MIGRATE_START = 2004,
  KIV_EVNT_NOTIF_MIGRATE_END = 2005,
  KIV_EVNT_NOTIF_PAGE_FAULT_START = 2006,
  KIV_EVNT_NOTIF_PAGE_FAULT_END = 2007,
  KIV_EVNT_NOTIF_QUEUE_EVICTION = 2008,
  KIV_EVNT_NOTIF_QUEUE_RESTORE = 2009,
  KIV_EVNT_NOTIF_UNMAP_FROM_GPU = 2010,
  KIV_EVNT_NOTIF_PROCESS_START = 2011,
  KIV_EVNT_NOTIF_PROCESS_END = 2012,
  KIV_EVNT_NOTIF_LAST = 2012,
  KIV_HEALTH_TORV_ERROR = 3000,
  KIV_HEALTH_PCIE_REPLAY_COUNT = 3001,
  KIV_HEALTH_RETIRED_PAGE_NUM = 3002,
  KIV_HEALTH_PENDING_PAGE_NUM = 3003,
  KIV_HEALTH_RETIRED_PAGE_LIMIT = 3004,
  KIV_HEALTH_EEPROM_CONFIG_VALID = 3005,
  KIV_HEALTH_POWER_THROTTLE_TIME = 3006,
  KIV_HEALTH_THERMAL_THROTTLE_TIME = 3007,
  KIV_HEALTH_VIOLATION_COUNTER = 3008,
  KIV_HEALTH_PROCHOT_RESIDENCY_ACC = 3009,
  KIV_HEALTH_PROCHOT_RESIDENCY_PCT = 3010,
  KIV_HEALTH_PPT_RESIDENCY_PCT = 3011,
  KIV_HEALTH_SOCKET_THRM_ACC = 3012,
  KIV_HEALTH_SOCKET_THRM_PCT = 3013,
  KIV_HEALTH_VR_THRM_ACC = 3014,
  KIV_HEALTH_VR_THRM_PCT = 3015,
  KIV_HEALTH_HBM_THRM_ACC = 3016,
  KIV_HEALTH_HBM_THRM_PCT = 3017,
  KIV_HEALTH_GFX_CLK_LMT_PWR_ACC = 3018,
  KIV_HEALTH_GFX_CLK_LMT_PWR_PCT = 3019,
  KIV_HEALTH_GFX_CLK_LMT_THM_ACC = 3020,
  KIV_HEALTH_GFX_CLK_LMT_THM_PCT = 3021,
  KIV_HEALTH_LOW_UTIL_ACC = 3022,
  KIV_HEALTH_LOW_UTIL_PCT = 3023,
  KIV_HEALTH_GFX_CLK_LMT_TOTAL_ACC = 3024,
  KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT = 3025,
  KIV_FI_CPU_SKT_COUNT = 10000,
  KIV_FI_CPU_FIRST = 10000,
  KIV_FI_CPU_MODEL = 10001,
  KIV_FI_CPU_MODEL_ID = 10002,
  KIV_FI_CPU_FAMILY = 10003,
  KIV_FI_CPU_CORES_PER_SKT = 10004,
  KIV_FI_CPU_SKT_ENERGY = 10005,
  KIV_FI_CPU_QRUX_DRIVER_VERSION = 10006,
  KIV_FI_CPU_SMU_FW_VERSION = 10007,
  KIV_FI_CPU_QRUX_PROTO_VERSION = 10008,
  KIV_FI_CPU_FCLK_FREQUENCY = 10009,
  KIV_FI_CPU_MCLK_FREQUENCY = 10010,
  KIV_FI_CPU_CCLK_LIMIT = 10011,
  KIV_FI_CPU_SKT_ACTIVE_FREQ_LIMIT = 10012,
  KIV_FI_CPU_SKT_FREQ_LIMIT_SRC = 10013,
  KIV_FI_CPU_SKT_FREQ_RANGE_MAX = 10014,
  KIV_FI_CPU_SKT_FREQ_RANGE_MIN = 10015,
  KIV_FI_CPU_SKT_C0_RESIDENCY = 10016,
  KIV_FI_CPU_SKT_LCLK_DPM_LEVEL = 10017,
  KIV_FI_CPU_LAST = 10017,
} kiv_field_t;

typedef enum : uint32_t {
  INTEGER = 0,
  DOUBLE = 1,
  STRING = 2,
  BLOB = 3,
} kiv_field_type_t;

typedef union {
  int64_t l_int;
  double dbl;
  char str[KIV_MAX_STR_LENGTH];
} kiv_field_value_data;

// One reading of one field. status 0 is a good value; anything else says why there is none.
typedef struct {
  kiv_field_t field_id;
  int32_t status;
  uint64_t ts;  // milliseconds since the epoch
  kiv_field_type_t type;
  kiv_field_value_data value;
} kiv_field_value;

// Entities: a physical GPU (device index = GPU index) or a partition instance (device index =
// socket position, instance index = processor position within the socket).
typedef enum : uint32_t {
  KIV_DEVICE_ROLE_PHYSICAL = 0,
  KIV_DEVICE_ROLE_PARTITION_INSTANCE = 1,
} kiv_device_role_t;

typedef enum : uint32_t {
  KIV_DEVICE_TYPE_GPU = 0,
  KIV_DEVICE_TYPE_CPU = 1,
} kiv_device_type_t;

typedef struct {
  uint32_t device_index;
  uint32_t instance_index;
  kiv_device_role_t entity_role;
  kiv_device_type_t device_type;
} kiv_entity_info_t;

// Partition resources.
typedef enum : uint32_t {
  KIV_ACCELERATOR_XCC = 0,
  KIV_ACCELERATOR_ENCODER = 1,
  KIV_ACCELERATOR_DECODER = 2,
  KIV_ACCELERATOR_DMA = 3,
  KIV_ACCELERATOR_JPEG = 4,
  KIV_ACCELERATOR_RESOURCE_MAX = 5,
  KIV_ACCELERATOR_LAST = 5,
} kiv_instance_resource_type_t;

typedef struct {
  kiv_instance_resource_type_t resource_type;
  uint32_t partition_resource;
  uint32_t num_partitions_share_resource;
} kiv_resource_profile_t;

// GPU groups and field groups.
typedef uint32_t kiv_gpu_group_t;
typedef uint32_t kiv_field_grp_t;

typedef struct {
  uint32_t count;
  char group_name[KIV_MAX_STR_LENGTH];
  uint32_t entity_ids[KIV_GROUP_MAX_ENTITIES];
} kiv_group_info_t;

typedef struct {
  uint32_t count;
  char group_name[KIV_MAX_STR_LENGTH];
  kiv_field_t field_ids[KIV_MAX_NUM_FIELDS_PER_FIELD_GROUP];
} kiv_field_group_info_t;

// Job statistics.
typedef struct {
  uint64_t max_value;
  uint64_t min_value;  // all ones when there was no reading
  uint64_t average;
  double standard_deviation;
} kiv_stats_summary_t;

typedef struct {
  uint32_t gpu_id;  // all ones in a job's summary
  uint64_t start_time;  // seconds since the epoch
  uint64_t end_time;    // seconds since the epoch
  uint64_t energy_consumed;  // joules
  uint64_t ecc_correct;
  uint64_t ecc_uncorrect;
  kiv_stats_summary_t pcie_tx;
  kiv_stats_summary_t pcie_rx;
  kiv_stats_summary_t pcie_total;
  uint32_t pcie_lc_perf_other_end_recovery_count;
  uint32_t pcie_nak_sent_count_acc;
  uint32_t pcie_nak_rcvd_count_acc;
  kiv_stats_summary_t power_usage;
  kiv_stats_summary_t gpu_clock;
  kiv_stats_summary_t memory_clock;
  kiv_stats_summary_t gpu_utilization;
  kiv_stats_summary_t gpu_temperature;
  uint64_t max_gpu_memory_used;
  kiv_stats_summary_t memory_utilization;
} kiv_gpu_usage_info_t;

typedef struct {
  uint32_t pid;
  char process_name[KIV_MAX_STR_LENGTH];
  uint64_t start_time;  // microseconds since the epoch
  uint64_t stop_time;   // microseconds since the epoch; 0 while not seen
} kiv_process_status_info_t;

typedef struct {
  uint32_t num_gpus;
  kiv_gpu_usage_info_t summary;
  kiv_gpu_usage_info_t gpus[KIV_MAX_NUM_JOB_GPUS];
  uint32_t num_processes;
  kiv_process_status_info_t processes[KIV_MAX_NUM_JOB_PROCESSES];
} kiv_job_info_t;

extern "C" {

// Text for a status code; "Unknown" for a value that is not a status. Never null.
const char* kiv_status_string(kiv_status_t status);

// Entity index packing. A plain GPU index is a valid entity index of a physical GPU.
kiv_entity_info_t kiv_get_info_from_entity_index(uint32_t entity_index);
uint32_t kiv_get_entity_index_from_info(kiv_entity_info_t info);

// Topology and link status.
#define KIV_MAX_NUM_GPU_LINKS 16

typedef enum : uint32_t {
  KIV_IOLINK_TYPE_UNDEFINED = 0,  // no link, or neither PCI Express nor chip-to-chip
  KIV_IOLINK_TYPE_PCIEXPRESS = 1,
  KIV_IOLINK_TYPE_TORV = 2,  // chip-to-chip
  KIV_IOLINK_TYPE_SIZE = 0xFFFFFFFFu,
} kiv_topology_link_type_t;

// One peer as seen from the requested GPU. A figure whose bits are all ones is not available.
typedef struct {
  uint32_t gpu_index;
  uint64_t weight;
  uint64_t min_bandwidth;
  uint64_t max_bandwidth;
  uint64_t hops;
  kiv_topology_link_type_t link_type;
  bool is_p2p_accessible;
} kiv_topology_link_info_t;

// link_infos is indexed by peer GPU index; the first num_of_gpus entries are valid.
typedef struct {
  uint32_t num_of_gpus;
  kiv_topology_link_info_t link_infos[KIV_MAX_NUM_DEVICES];
  uint32_t numa_node;  // of the requested GPU
} kiv_device_topology_t;

// The library's chip-to-chip link states have the same values, so states are copied as they are.
typedef enum : uint32_t {
  KIV_LINK_STATE_DOWN = 0,
  KIV_LINK_STATE_UP = 1,
  KIV_LINK_STATE_DISABLED = 2,
} kiv_link_state_t;

// The links of one GPU; the first num_of_links entries of link_states are valid.
typedef struct {
  uint32_t gpu_index;
  uint32_t num_of_links;
  kiv_topology_link_type_t link_types;  // one type for all links of the GPU
  kiv_link_state_t link_states[KIV_MAX_NUM_GPU_LINKS];
} kiv_gpu_link_status_t;

// gpus is indexed by GPU index; the first num_of_gpus entries are valid.
typedef struct {
  int32_t num_of_gpus;
  kiv_gpu_link_status_t gpus[KIV_MAX_NUM_DEVICES];
} kiv_link_status_t;

// Health watches: components, results, incident codes and the health check's response.
typedef enum {
  KIV_HEALTH_WATCH_PCIE = 1,
  KIV_HEALTH_WATCH_TORV = 2,
  KIV_HEALTH_WATCH_MEM = 4,
  KIV_HEALTH_WATCH_EEPROM = 8,
  KIV_HEALTH_WATCH_THERMAL = 16,
  KIV_HEALTH_WATCH_POWER = 32
} kiv_health_system_t;

// Ordered: a larger value is worse.
typedef enum {
  KIV_HEALTH_RESULT_PASS = 0,
  KIV_HEALTH_RESULT_WARN = 1,
  KIV_HEALTH_RESULT_FAIL = 2
} kiv_health_result_t;

enum {
  KIV_FR_PCI_REPLAY_RATE = 1000,
  KIV_FR_ECC_UNCORRECTABLE_DETECTED = 1001,
  KIV_FR_PENDING_PAGE_RETIREMENTS = 1002,
  KIV_FR_RETIRED_PAGES_LIMIT = 1003,
  KIV_FR_RETIRED_PAGES_UNCORRECTABLE_LIMIT = 1004,
  KIV_FR_CLOCKS_THROTTLE_THERMAL = 1005,
  KIV_FR_CLOCKS_THROTTLE_POWER = 1006,
  KIV_FR_TORV_SINGLE_ERROR = 1007,
  KIV_FR_TORV_MULTIPLE_ERROR = 1008,
  KIV_FR_CORRUPT_EEPROM = 1009
};

#define KIV_HEALTH_MAX_INCIDENTS 64
#define KIV_HEALTH_MAX_MSG_LENGTH 4096

typedef struct {
  char msg[KIV_HEALTH_MAX_MSG_LENGTH];  // NUL-terminated
  uint32_t code;                        // one of KIV_FR_*
} kiv_health_detail_t;

typedef struct {
  uint32_t gpu_index;  // entity index
  kiv_health_system_t component;  // one bit
  kiv_health_result_t health;
  kiv_health_detail_t error;
} kiv_health_incidents_t;

typedef struct {
  kiv_health_result_t overall_health;
  uint32_t incidents_count;
  kiv_health_incidents_t incidents[KIV_HEALTH_MAX_INCIDENTS];
} kiv_health_response_t;

// Runtime diagnostics: test cases, result states and the result record of one run.
typedef enum : uint32_t {
  KIV_DIAG_RESULT_PASS = 0,
  KIV_DIAG_RESULT_SKIP = 1,
  KIV_DIAG_RESULT_WARN = 2,
  KIV_DIAG_RESULT_FAIL = 3,
} kiv_diag_result_t;

typedef enum : uint32_t {
  KIV_DIAG_TEST_FIRST = 0,
  KIV_DIAG_COMPUTE_PROCESS = KIV_DIAG_TEST_FIRST,
  KIV_DIAG_COMPUTE_QUEUE = 1,
  KIV_DIAG_SYS_MEM_CHECK = 2,
  KIV_DIAG_NODE_TOPOLOGY = 3,
  KIV_DIAG_GPU_PARAMETERS = 4,
  KIV_DIAG_QOZ_GST_TEST = 5,
  KIV_DIAG_QOZ_MEMBW_TEST = 6,
  KIV_DIAG_QOZ_H2DD2H_TEST = 7,
  KIV_DIAG_QOZ_IET_TEST = 8,
  KIV_DIAG_QOZ_GST_LONG_TEST = 9,
  KIV_DIAG_QOZ_MEMBW_LONG_TEST = 10,
  KIV_DIAG_QOZ_H2DD2H_LONG_TEST = 11,
  KIV_DIAG_QOZ_IET_LONG_TEST = 12,
  KIV_DIAG_QOZ_CUSTOM = 13,
  KIV_DIAG_TEST_LAST = 14,
} kiv_diag_test_cases_t;

#define KIV_DIAG_MAX_MSG_LENGTH 4096

typedef struct {
  char msg[KIV_DIAG_MAX_MSG_LENGTH];  // zero-terminated
  uint32_t code;
} kiv_diag_detail_t;

typedef struct {
  uint32_t gpu_index;
  kiv_diag_detail_t gpu_result;
} kiv_diag_per_gpu_result_t;

// One entry per GPU index 0 to KIV_MAX_NUM_DEVICES - 1; the caller owns the record.
typedef struct {
  kiv_diag_result_t status;
  kiv_diag_detail_t details;
  kiv_diag_test_cases_t test_case;
  uint32_t per_gpu_result_count;
  kiv_diag_per_gpu_result_t gpu_results[KIV_MAX_NUM_DEVICES];
  char info[KIV_DIAG_MAX_MSG_LENGTH];  // the run-wide text, zero-terminated
} kiv_diag_test_result_t;

// A diagnostics run calls it on the run's own thread, between checks, with the run's lock held:
// kiv_diag_test_case_run and kiv_diag_destroy called from it are refused with KIV_ST_CONFLICT.
typedef void (*kiv_callback_t)(void* cookie, const char* text);

typedef struct {
  kiv_callback_t callback;
  void* cookie;  // handed back to the callback
} kiv_diag_callback_t;

// Client library: connections, policies and the client entry points.
#define KIV_MAX_NUM_POLICIES 32
#define KIV_MAX_NUM_GROUPS 64

// Names one client connection. Opaque: the client library never dereferences it, and refuses
// a handle it did not hand out or has already closed.
typedef struct kiv_connection_s* kiv_handle_t;

typedef enum {
  KIV_POLICY_COND_MAX_PAGE_RETRIED = 0,
  KIV_POLICY_COND_FIRST = KIV_POLICY_COND_MAX_PAGE_RETRIED,
  KIV_POLICY_COND_THERMAL = 1,
  KIV_POLICY_COND_POWER = 2,
  KIV_POLICY_COND_LAST = KIV_POLICY_COND_POWER,
  KIV_POLICY_COND_MAX = 3,
} kiv_policy_condition_type_t;

typedef enum {
  KIV_POLICY_ACTION_NONE = 0,
  KIV_POLICY_ACTION_GPU_RESET = 1,
} kiv_policy_action_t;

typedef struct {
  kiv_policy_condition_type_t type;
  int64_t value;
} kiv_policy_condition_t;

typedef struct {
  kiv_policy_condition_t condition;
  kiv_policy_action_t action;
} kiv_policy_t;

typedef struct {
  uint32_t version;
  kiv_policy_condition_t condition;
  kiv_gpu_group_t group_id;
  int64_t value;
  uint32_t gpu_index;
  bool reset_triggered;
} kiv_policy_callback_response_t;

// Runs on a thread of the client library, one notification at a time in arrival order. While a
// callback runs, later notifications of its connection wait; once a registration has a few
// hundred waiting, the client stops reading its stream and the server is held back. An exception
// a callback throws goes no further than the client library: it is logged (at most once a minute
// per registration) and delivery goes on.
typedef int (*kiv_policy_register_callback)(kiv_policy_callback_response_t* response);

// kiv_init loads the client library and keeps it loaded for the life of the process;
// kiv_shutdown closes every connection but leaves the library loaded. kiv_connect is lazy: an
// address where nobody listens fails on first use. The three optional texts name transport
// credentials, which this client does not carry: any non-empty one is refused. A policy callback
// may call any entry point except kiv_disconnect and kiv_shutdown: from a callback these answer
// KIV_ST_CONFLICT for every connection, its own or another's, and close nothing (closing joins
// the threads that run callbacks, and a callback waits for no thread of the library). The client
// library lets no exception out: a thread that cannot start or memory that runs out answers
// KIV_ST_INSUFF_RESOURCES.
kiv_status_t kiv_init(uint64_t flags);
kiv_status_t kiv_shutdown(void);
kiv_status_t kiv_connect(const char* address, kiv_handle_t* handle, const char* opt1,
                         const char* opt2, const char* opt3);
kiv_status_t kiv_disconnect(kiv_handle_t handle);
// gpu_ids holds KIV_MAX_NUM_DEVICES entries; ids holds KIV_MAX_NUM_GROUPS entries; policies holds
// KIV_MAX_NUM_POLICIES entries. A reply carrying more than the array holds is refused and leaves
// the count as it was.
kiv_status_t kiv_device_get_all(kiv_handle_t handle, uint32_t* gpu_ids, uint32_t* count);
kiv_status_t kiv_group_get_all_ids(kiv_handle_t handle, kiv_gpu_group_t* ids, uint32_t* count);
kiv_status_t kiv_group_field_get_all_ids(kiv_handle_t handle, kiv_field_grp_t* ids,
                                         uint32_t* count);
kiv_status_t kiv_job_get_stats(kiv_handle_t handle, const char* job_id, kiv_job_info_t* info);
kiv_status_t kiv_policy_get(kiv_handle_t handle, kiv_gpu_group_t group_id, uint32_t* count,
                            kiv_policy_t* policies);
// A registration that the server accepted stays registered when its stream ends without an
// unregister (the server restarted, the connection broke): the client opens the stream again,
// pausing longer after each failed try, and after each stream that ended at once without a
// notification, until the server accepts it again or it is unregistered. A server that now
// refuses the group (a restarted server that lost it) is not reported to the caller: the client
// keeps trying, and logs the refusals, like the ended streams, at most once a minute. A group
// registered again after a callback unregistered it opens its stream only once the server has
// answered that unregister (or its 10 s deadline has passed), so the registration may return
// KIV_ST_OK after its 5 s wait with the stream still to open.
kiv_status_t kiv_policy_register(kiv_handle_t handle, kiv_gpu_group_t group_id,
                                 kiv_policy_register_callback callback);
// Answers KIV_ST_OK for a registered group even when the server does not confirm (which is
// logged); no callback of the group starts once this is called. Outside a callback it waits for
// the server's answer (at most 10 s) and returns only once a running callback of that group has
// ended, so do not hold, around this call, anything that callback waits for. Inside a callback
// (of any connection) it waits for nothing, not even the server: the client library tells the
// server, a group's unregisters in the order made and other groups' alongside, each with 10 s
// from when it is sent, and logs an answer that does not confirm it (at most once a minute).
// With 64 such unregisters of a connection awaiting the server's answer, the server is not told
// of the next one: the group's stream is ended instead, which withdraws it there as well.
kiv_status_t kiv_policy_unregister(kiv_handle_t handle, kiv_gpu_group_t group_id);

}  // extern "C"

#endif  // KIV_KIV_H_
