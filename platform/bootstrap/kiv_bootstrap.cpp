// Stand-in for the service's bootstrap library: the logger's constructor and line header, the
// supported-field table, entity-index packing, status texts and strncpy_with_null, and the
// client entry points, which load the client library and forward to its entry table.
//
// Logger: the starting level is read from KIV_LOG_LEVEL (0, 1 or 2) when the logger is
// constructed, 1 when unset or not a level. A line starts "<LEVEL> <file>:<line> " with LEVEL
// ERROR (0), WARN (1) or DEBUG (2) and the source file's base name.
//
// Entity index: bits 0-15 device index, bits 16-29 instance index, bit 30 device type CPU,
// bit 31 partition-instance role. A plain GPU index below 65536 is therefore its own entity.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "kiv/kiv.h"
#include "kiv_fields.h"
#include "kiv_lib/KivClientTable.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

namespace {

uint32_t initial_level() {
  const char* text = std::getenv("KIV_LOG_LEVEL");
  if (text != nullptr && text[0] >= '0' && text[0] <= '2' && text[1] == '\0') {
    return static_cast<uint32_t>(text[0] - '0');
  }
  return 1;
}

const char* level_name(uint32_t level) {
  switch (level) {
    case 0: return "ERROR";
    case 1: return "WARN";
    case 2: return "DEBUG";
    default: return "TRACE";
  }
}

}  // namespace

KivLogger::KivLogger(std::ostream& os) : os_(&os), level_(initial_level()) {}

std::string KivLogger::get_log_header(uint32_t level, const char* file, int line) {
  const char* base = file != nullptr ? file : "?";
  if (const char* slash = std::strrchr(base, '/')) base = slash + 1;
  std::string header = level_name(level);
  header += ' ';
  header += base;
  header += ':';
  header += std::to_string(line);
  header += ' ';
  return header;
}

const fld_id2name_map_t& get_field_id_description_from_id() {
  static const fld_id2name_map_t table = {
    {KIV_FI_GPU_COUNT, {"KIV_FI_GPU_COUNT"}},
    {KIV_FI_DEV_NAME, {"KIV_FI_DEV_NAME"}},
    {KIV_FI_OAM_ID, {"KIV_FI_OAM_ID"}},
    {KIV_FI_DEV_ID, {"KIV_FI_DEV_ID"}},
    {KIV_FI_REV_ID, {"KIV_FI_REV_ID"}},
    {KIV_FI_TARGET_GRAPHICS_VERSION, {"KIV_FI_TARGET_GRAPHICS_VERSION"}},
    {KIV_FI_NUM_OF_COMPUTE_UNITS, {"KIV_FI_NUM_OF_COMPUTE_UNITS"}},
    {KIV_FI_UUID, {"KIV_FI_UUID"}},
    {KIV_FI_GPU_PARTITION_COUNT, {"KIV_FI_GPU_PARTITION_COUNT"}},
    {KIV_FI_QEF_ID, {"KIV_FI_QEF_ID"}},
    {KIV_FI_GPU_CLOCK, {"KIV_FI_GPU_CLOCK"}},
    {KIV_FI_MEM_CLOCK, {"KIV_FI_MEM_CLOCK"}},
    {KIV_FI_GPU_CLOCK_MIN, {"KIV_FI_GPU_CLOCK_MIN"}},
    {KIV_FI_GPU_CLOCK_MAX, {"KIV_FI_GPU_CLOCK_MAX"}},
    {KIV_FI_SOC_CLOCK, {"KIV_FI_SOC_CLOCK"}},
    {KIV_FI_VCLK0, {"KIV_FI_VCLK0"}},
    {KIV_FI_DCLK0, {"KIV_FI_DCLK0"}},
    {KIV_FI_MEMORY_TEMP, {"KIV_FI_MEMORY_TEMP"}},
    {KIV_FI_GPU_TEMP, {"KIV_FI_GPU_TEMP"}},
    {KIV_FI_GPU_JUNCTION_TEMP, {"KIV_FI_GPU_JUNCTION_TEMP"}},
    {KIV_FI_POWER_USAGE, {"KIV_FI_POWER_USAGE"}},
    {KIV_FI_GPU_ENERGY, {"KIV_FI_GPU_ENERGY"}},
    {KIV_FI_PCIE_TX, {"KIV_FI_PCIE_TX"}},
    {KIV_FI_PCIE_RX, {"KIV_FI_PCIE_RX"}},
    {KIV_FI_PCIE_BANDWIDTH, {"KIV_FI_PCIE_BANDWIDTH"}},
    {KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY, {"KIV_FI_PCIE_LC_PERF_OTHER_END_RECOVERY"}},
    {KIV_FI_PCIE_NAK_RCVD_COUNT_ACC, {"KIV_FI_PCIE_NAK_RCVD_COUNT_ACC"}},
    {KIV_FI_PCIE_NAK_SENT_COUNT_ACC, {"KIV_FI_PCIE_NAK_SENT_COUNT_ACC"}},
    {KIV_FI_PCIE_SPEED, {"KIV_FI_PCIE_SPEED"}},
    {KIV_FI_PCIE_MAX_SPEED, {"KIV_FI_PCIE_MAX_SPEED"}},
    {KIV_FI_PCIE_REPLAY_ROLLOVER, {"KIV_FI_PCIE_REPLAY_ROLLOVER"}},
    {KIV_FI_PCIE_BANDWIDTH_BIDIR, {"KIV_FI_PCIE_BANDWIDTH_BIDIR"}},
    {KIV_FI_GPU_UTIL, {"KIV_FI_GPU_UTIL"}},
    {KIV_FI_GPU_MEMORY_USAGE, {"KIV_FI_GPU_MEMORY_USAGE"}},
    {KIV_FI_GPU_MEMORY_TOTAL, {"KIV_FI_GPU_MEMORY_TOTAL"}},
    {KIV_FI_GPU_MM_ENC_UTIL, {"KIV_FI_GPU_MM_ENC_UTIL"}},
    {KIV_FI_GPU_MM_DEC_UTIL, {"KIV_FI_GPU_MM_DEC_UTIL"}},
    {KIV_FI_GPU_MEMORY_ACTIVITY, {"KIV_FI_GPU_MEMORY_ACTIVITY"}},
    {KIV_FI_GPU_MEMORY_MAX_BANDWIDTH, {"KIV_FI_GPU_MEMORY_MAX_BANDWIDTH"}},
    {KIV_FI_GPU_MEMORY_CUR_BANDWIDTH, {"KIV_FI_GPU_MEMORY_CUR_BANDWIDTH"}},
    {KIV_FI_GPU_BUSY_PERCENT, {"KIV_FI_GPU_BUSY_PERCENT"}},
    {KIV_FI_GFX_ACTIVITY_ACC, {"KIV_FI_GFX_ACTIVITY_ACC"}},
    {KIV_FI_MEM_ACTIVITY_ACC, {"KIV_FI_MEM_ACTIVITY_ACC"}},
    {KIV_FI_ACCUMULATION_COUNTER, {"KIV_FI_ACCUMULATION_COUNTER"}},
    {KIV_FI_GPU_MEMORY_FREE, {"KIV_FI_GPU_MEMORY_FREE"}},
    {KIV_FI_GPU_VIS_VRAM_TOTAL, {"KIV_FI_GPU_VIS_VRAM_TOTAL"}},
    {KIV_FI_GPU_VIS_VRAM_USED, {"KIV_FI_GPU_VIS_VRAM_USED"}},
    {KIV_FI_GPU_VIS_VRAM_FREE, {"KIV_FI_GPU_VIS_VRAM_FREE"}},
    {KIV_FI_GPU_GTT_TOTAL, {"KIV_FI_GPU_GTT_TOTAL"}},
    {KIV_FI_GPU_GTT_USED, {"KIV_FI_GPU_GTT_USED"}},
    {KIV_FI_GPU_GTT_FREE, {"KIV_FI_GPU_GTT_FREE"}},
    {KIV_FI_GPU_GFX_BUSY_INST, {"KIV_FI_GPU_GFX_BUSY_INST"}},
    {KIV_FI_GPU_VCN_BUSY_INST, {"KIV_FI_GPU_VCN_BUSY_INST"}},
    {KIV_FI_GPU_JPEG_BUSY_INST, {"KIV_FI_GPU_JPEG_BUSY_INST"}},
    {KIV_FI_GPU_PAGE_RETRIED, {"KIV_FI_GPU_PAGE_RETRIED"}},
    {KIV_FI_ECC_CORRECT_TOTAL, {"KIV_FI_ECC_CORRECT_TOTAL"}},
    {KIV_FI_ECC_UNCORRECT_TOTAL, {"KIV_FI_ECC_UNCORRECT_TOTAL"}},
    {KIV_FI_ECC_SDMA_CE, {"KIV_FI_ECC_SDMA_CE"}},
    {KIV_FI_ECC_SDMA_UE, {"KIV_FI_ECC_SDMA_UE"}},
    {KIV_FI_ECC_GFX_CE, {"KIV_FI_ECC_GFX_CE"}},
    {KIV_FI_ECC_GFX_UE, {"KIV_FI_ECC_GFX_UE"}},
    {KIV_FI_ECC_MMHUB_CE, {"KIV_FI_ECC_MMHUB_CE"}},
    {KIV_FI_ECC_MMHUB_UE, {"KIV_FI_ECC_MMHUB_UE"}},
    {KIV_FI_ECC_ATHUB_CE, {"KIV_FI_ECC_ATHUB_CE"}},
    {KIV_FI_ECC_ATHUB_UE, {"KIV_FI_ECC_ATHUB_UE"}},
    {KIV_FI_ECC_PCIE_BIF_CE, {"KIV_FI_ECC_PCIE_BIF_CE"}},
    {KIV_FI_ECC_PCIE_BIF_UE, {"KIV_FI_ECC_PCIE_BIF_UE"}},
    {KIV_FI_ECC_HDP_CE, {"KIV_FI_ECC_HDP_CE"}},
    {KIV_FI_ECC_HDP_UE, {"KIV_FI_ECC_HDP_UE"}},
    {KIV_FI_ECC_TORV_BRASK_CE, {"KIV_FI_ECC_TORV_BRASK_CE"}},
    {KIV_FI_ECC_TORV_BRASK_UE, {"KIV_FI_ECC_TORV_BRASK_UE"}},
    {KIV_FI_ECC_DF_CE, {"KIV_FI_ECC_DF_CE"}},
    {KIV_FI_ECC_DF_UE, {"KIV_FI_ECC_DF_UE"}},
    {KIV_FI_ECC_SMN_CE, {"KIV_FI_ECC_SMN_CE"}},
    {KIV_FI_ECC_SMN_UE, {"KIV_FI_ECC_SMN_UE"}},
    {KIV_FI_ECC_SEM_CE, {"KIV_FI_ECC_SEM_CE"}},
    {KIV_FI_ECC_SEM_UE, {"KIV_FI_ECC_SEM_UE"}},
    {KIV_FI_ECC_MP0_CE, {"KIV_FI_ECC_MP0_CE"}},
    {KIV_FI_ECC_MP0_UE, {"KIV_FI_ECC_MP0_UE"}},
    {KIV_FI_ECC_MP1_CE, {"KIV_FI_ECC_MP1_CE"}},
    {KIV_FI_ECC_MP1_UE, {"KIV_FI_ECC_MP1_UE"}},
    {KIV_FI_ECC_FUSE_CE, {"KIV_FI_ECC_FUSE_CE"}},
    {KIV_FI_ECC_FUSE_UE, {"KIV_FI_ECC_FUSE_UE"}},
    {KIV_FI_ECC_UMC_CE, {"KIV_FI_ECC_UMC_CE"}},
    {KIV_FI_ECC_UMC_UE, {"KIV_FI_ECC_UMC_UE"}},
    {KIV_FI_ECC_MCA_CE, {"KIV_FI_ECC_MCA_CE"}},
    {KIV_FI_ECC_MCA_UE, {"KIV_FI_ECC_MCA_UE"}},
    {KIV_FI_ECC_VCN_CE, {"KIV_FI_ECC_VCN_CE"}},
    {KIV_FI_ECC_VCN_UE, {"KIV_FI_ECC_VCN_UE"}},
    {KIV_FI_ECC_JPEG_CE, {"KIV_FI_ECC_JPEG_CE"}},
    {KIV_FI_ECC_JPEG_UE, {"KIV_FI_ECC_JPEG_UE"}},
    {KIV_FI_ECC_IH_CE, {"KIV_FI_ECC_IH_CE"}},
    {KIV_FI_ECC_IH_UE, {"KIV_FI_ECC_IH_UE"}},
    {KIV_FI_ECC_MPIO_CE, {"KIV_FI_ECC_MPIO_CE"}},
    {KIV_FI_ECC_MPIO_UE, {"KIV_FI_ECC_MPIO_UE"}},
    {KIV_FI_ECC_SDMA_DE, {"KIV_FI_ECC_SDMA_DE"}},
    {KIV_FI_ECC_GFX_DE, {"KIV_FI_ECC_GFX_DE"}},
    {KIV_FI_ECC_MMHUB_DE, {"KIV_FI_ECC_MMHUB_DE"}},
    {KIV_FI_ECC_ATHUB_DE, {"KIV_FI_ECC_ATHUB_DE"}},
    {KIV_FI_ECC_PCIE_BIF_DE, {"KIV_FI_ECC_PCIE_BIF_DE"}},
    {KIV_FI_ECC_HDP_DE, {"KIV_FI_ECC_HDP_DE"}},
    {KIV_FI_ECC_TORV_BRASK_DE, {"KIV_FI_ECC_TORV_BRASK_DE"}},
    {KIV_FI_ECC_DF_DE, {"KIV_FI_ECC_DF_DE"}},
    {KIV_FI_ECC_SMN_DE, {"KIV_FI_ECC_SMN_DE"}},
    {KIV_FI_ECC_SEM_DE, {"KIV_FI_ECC_SEM_DE"}},
    {KIV_FI_ECC_MP0_DE, {"KIV_FI_ECC_MP0_DE"}},
    {KIV_FI_ECC_MP1_DE, {"KIV_FI_ECC_MP1_DE"}},
    {KIV_FI_ECC_FUSE_DE, {"KIV_FI_ECC_FUSE_DE"}},
    {KIV_FI_ECC_UMC_DE, {"KIV_FI_ECC_UMC_DE"}},
    {KIV_FI_ECC_MCA_DE, {"KIV_FI_ECC_MCA_DE"}},
    {KIV_FI_ECC_VCN_DE, {"KIV_FI_ECC_VCN_DE"}},
    {KIV_FI_ECC_JPEG_DE, {"KIV_FI_ECC_JPEG_DE"}},
    {KIV_FI_ECC_IH_DE, {"KIV_FI_ECC_IH_DE"}},
    {KIV_FI_ECC_MPIO_DE, {"KIV_FI_ECC_MPIO_DE"}},
    {KIV_FI_ECC_DEFERRED_TOTAL, {"KIV_FI_ECC_DEFERRED_TOTAL"}},
    {KIV_FI_QFID, {"KIV_FI_QFID"}},
    {KIV_FI_TORV_0_READ_KB, {"KIV_FI_TORV_0_READ_KB"}},
    {KIV_FI_TORV_1_READ_KB, {"KIV_FI_TORV_1_READ_KB"}},
    {KIV_FI_TORV_2_READ_KB, {"KIV_FI_TORV_2_READ_KB"}},
    {KIV_FI_TORV_3_READ_KB, {"KIV_FI_TORV_3_READ_KB"}},
    {KIV_FI_TORV_4_READ_KB, {"KIV_FI_TORV_4_READ_KB"}},
    {KIV_FI_TORV_5_READ_KB, {"KIV_FI_TORV_5_READ_KB"}},
    {KIV_FI_TORV_6_READ_KB, {"KIV_FI_TORV_6_READ_KB"}},
    {KIV_FI_TORV_7_READ_KB, {"KIV_FI_TORV_7_READ_KB"}},
    {KIV_FI_TORV_0_WRITE_KB, {"KIV_FI_TORV_0_WRITE_KB"}},
    {KIV_FI_TORV_1_WRITE_KB, {"KIV_FI_TORV_1_WRITE_KB"}},
    {KIV_FI_TORV_2_WRITE_KB, {"KIV_FI_TORV_2_WRITE_KB"}},
    {KIV_FI_TORV_3_WRITE_KB, {"KIV_FI_TORV_3_WRITE_KB"}},
    {KIV_FI_TORV_4_WRITE_KB, {"KIV_FI_TORV_4_WRITE_KB"}},
    {KIV_FI_TORV_5_WRITE_KB, {"KIV_FI_TORV_5_WRITE_KB"}},
    {KIV_FI_TORV_6_WRITE_KB, {"KIV_FI_TORV_6_WRITE_KB"}},
    {KIV_FI_TORV_7_WRITE_KB, {"KIV_FI_TORV_7_WRITE_KB"}},
    {KIV_FI_TORV_TOTAL_READ_KB, {"KIV_FI_TORV_TOTAL_READ_KB"}},
    {KIV_FI_TORV_TOTAL_WRITE_KB, {"KIV_FI_TORV_TOTAL_WRITE_KB"}},
    {KIV_FI_PROF_OCCUPANCY_PERCENT, {"KIV_FI_PROF_OCCUPANCY_PERCENT"}},
    {KIV_FI_PROF_ACTIVE_CYCLES, {"KIV_FI_PROF_ACTIVE_CYCLES"}},
    {KIV_FI_PROF_ACTIVE_WAVES, {"KIV_FI_PROF_ACTIVE_WAVES"}},
    {KIV_FI_PROF_ELAPSED_CYCLES, {"KIV_FI_PROF_ELAPSED_CYCLES"}},
    {KIV_FI_PROF_TENSOR_ACTIVE_PERCENT, {"KIV_FI_PROF_TENSOR_ACTIVE_PERCENT"}},
    {KIV_FI_PROF_GPU_UTIL_PERCENT, {"KIV_FI_PROF_GPU_UTIL_PERCENT"}},
    {KIV_FI_PROF_EVAL_MEM_R_BW, {"KIV_FI_PROF_EVAL_MEM_R_BW"}},
    {KIV_FI_PROF_EVAL_MEM_W_BW, {"KIV_FI_PROF_EVAL_MEM_W_BW"}},
    {KIV_FI_PROF_EVAL_FLOPS_16, {"KIV_FI_PROF_EVAL_FLOPS_16"}},
    {KIV_FI_PROF_EVAL_FLOPS_32, {"KIV_FI_PROF_EVAL_FLOPS_32"}},
    {KIV_FI_PROF_EVAL_FLOPS_64, {"KIV_FI_PROF_EVAL_FLOPS_64"}},
    {KIV_FI_PROF_VALU_PIPE_ISSUE_UTIL, {"KIV_FI_PROF_VALU_PIPE_ISSUE_UTIL"}},
    {KIV_FI_PROF_SM_ACTIVE, {"KIV_FI_PROF_SM_ACTIVE"}},
    {KIV_FI_PROF_OCC_PER_ACTIVE_CU, {"KIV_FI_PROF_OCC_PER_ACTIVE_CU"}},
    {KIV_FI_PROF_OCC_ELAPSED, {"KIV_FI_PROF_OCC_ELAPSED"}},
    {KIV_FI_PROF_EVAL_FLOPS_16_PERCENT, {"KIV_FI_PROF_EVAL_FLOPS_16_PERCENT"}},
    {KIV_FI_PROF_EVAL_FLOPS_32_PERCENT, {"KIV_FI_PROF_EVAL_FLOPS_32_PERCENT"}},
    {KIV_FI_PROF_EVAL_FLOPS_64_PERCENT, {"KIV_FI_PROF_EVAL_FLOPS_64_PERCENT"}},
    {KIV_FI_PROF_CPC_CPC_STAT_BUSY, {"KIV_FI_PROF_CPC_CPC_STAT_BUSY"}},
    {KIV_FI_PROF_CPC_CPC_STAT_IDLE, {"KIV_FI_PROF_CPC_CPC_STAT_IDLE"}},
    {KIV_FI_PROF_CPC_CPC_STAT_STALL, {"KIV_FI_PROF_CPC_CPC_STAT_STALL"}},
    {KIV_FI_PROF_CPC_CPC_TCIU_BUSY, {"KIV_FI_PROF_CPC_CPC_TCIU_BUSY"}},
    {KIV_FI_PROF_CPC_CPC_TCIU_IDLE, {"KIV_FI_PROF_CPC_CPC_TCIU_IDLE"}},
    {KIV_FI_PROF_CPC_CPC_UTCL2IU_BUSY, {"KIV_FI_PROF_CPC_CPC_UTCL2IU_BUSY"}},
    {KIV_FI_PROF_CPC_CPC_UTCL2IU_IDLE, {"KIV_FI_PROF_CPC_CPC_UTCL2IU_IDLE"}},
    {KIV_FI_PROF_CPC_CPC_UTCL2IU_STALL, {"KIV_FI_PROF_CPC_CPC_UTCL2IU_STALL"}},
    {KIV_FI_PROF_CPC_ME1_BUSY_FOR_PACKET_DECODE, {"KIV_FI_PROF_CPC_ME1_BUSY_FOR_PACKET_DECODE"}},
    {KIV_FI_PROF_CPC_ME1_DC0_SPI_BUSY, {"KIV_FI_PROF_CPC_ME1_DC0_SPI_BUSY"}},
    {KIV_FI_PROF_CPC_UTCL1_STALL_ON_TRANSLATION, {"KIV_FI_PROF_CPC_UTCL1_STALL_ON_TRANSLATION"}},
    {KIV_FI_PROF_CPC_ALWAYS_COUNT, {"KIV_FI_PROF_CPC_ALWAYS_COUNT"}},
    {KIV_FI_PROF_CPC_ADC_VALID_CHUNK_NOT_AVAIL, {"KIV_FI_PROF_CPC_ADC_VALID_CHUNK_NOT_AVAIL"}},
    {KIV_FI_PROF_CPC_ADC_DISPATCH_ALLOC_DONE, {"KIV_FI_PROF_CPC_ADC_DISPATCH_ALLOC_DONE"}},
    {KIV_FI_PROF_CPC_ADC_VALID_CHUNK_END, {"KIV_FI_PROF_CPC_ADC_VALID_CHUNK_END"}},
    {KIV_FI_PROF_CPC_SYNC_FIFO_FULL_LEVEL, {"KIV_FI_PROF_CPC_SYNC_FIFO_FULL_LEVEL"}},
    {KIV_FI_PROF_CPC_SYNC_FIFO_FULL, {"KIV_FI_PROF_CPC_SYNC_FIFO_FULL"}},
    {KIV_FI_PROF_CPC_GD_BUSY, {"KIV_FI_PROF_CPC_GD_BUSY"}},
    {KIV_FI_PROF_CPC_TG_SEND, {"KIV_FI_PROF_CPC_TG_SEND"}},
    {KIV_FI_PROF_CPC_WALK_NEXT_CHUNK, {"KIV_FI_PROF_CPC_WALK_NEXT_CHUNK"}},
    {KIV_FI_PROF_CPC_STALLED_BY_SE0_SPI, {"KIV_FI_PROF_CPC_STALLED_BY_SE0_SPI"}},
    {KIV_FI_PROF_CPC_STALLED_BY_SE1_SPI, {"KIV_FI_PROF_CPC_STALLED_BY_SE1_SPI"}},
    {KIV_FI_PROF_CPC_STALLED_BY_SE2_SPI, {"KIV_FI_PROF_CPC_STALLED_BY_SE2_SPI"}},
    {KIV_FI_PROF_CPC_STALLED_BY_SE3_SPI, {"KIV_FI_PROF_CPC_STALLED_BY_SE3_SPI"}},
    {KIV_FI_PROF_CPC_LTE_ALL, {"KIV_FI_PROF_CPC_LTE_ALL"}},
    {KIV_FI_PROF_CPC_SYNC_WRREQ_FIFO_BUSY, {"KIV_FI_PROF_CPC_SYNC_WRREQ_FIFO_BUSY"}},
    {KIV_FI_PROF_CPC_CANE_BUSY, {"KIV_FI_PROF_CPC_CANE_BUSY"}},
    {KIV_FI_PROF_CPC_CANE_STALL, {"KIV_FI_PROF_CPC_CANE_STALL"}},
    {KIV_FI_PROF_CPF_CMP_UTCL1_STALL_ON_TRANSLATION, {"KIV_FI_PROF_CPF_CMP_UTCL1_STALL_ON_TRANSLATION"}},
    {KIV_FI_PROF_CPF_CPF_STAT_BUSY, {"KIV_FI_PROF_CPF_CPF_STAT_BUSY"}},
    {KIV_FI_PROF_CPF_CPF_STAT_IDLE, {"KIV_FI_PROF_CPF_CPF_STAT_IDLE"}},
    {KIV_FI_PROF_CPF_CPF_STAT_STALL, {"KIV_FI_PROF_CPF_CPF_STAT_STALL"}},
    {KIV_FI_PROF_CPF_CPF_TCIU_BUSY, {"KIV_FI_PROF_CPF_CPF_TCIU_BUSY"}},
    {KIV_FI_PROF_CPF_CPF_TCIU_IDLE, {"KIV_FI_PROF_CPF_CPF_TCIU_IDLE"}},
    {KIV_FI_PROF_CPF_CPF_TCIU_STALL, {"KIV_FI_PROF_CPF_CPF_TCIU_STALL"}},
    {KIV_FI_PROF_SIMD_UTILIZATION, {"KIV_FI_PROF_SIMD_UTILIZATION"}},
    {KIV_EVNT_TORV_0_NOP_TX, {"KIV_EVNT_TORV_0_NOP_TX"}},
    {KIV_EVNT_TORV_0_REQ_TX, {"KIV_EVNT_TORV_0_REQ_TX"}},
    {KIV_EVNT_TORV_0_RESP_TX, {"KIV_EVNT_TORV_0_RESP_TX"}},
    {KIV_EVNT_TORV_0_BEATS_TX, {"KIV_EVNT_TORV_0_BEATS_TX"}},
    {KIV_EVNT_TORV_1_NOP_TX, {"KIV_EVNT_TORV_1_NOP_TX"}},
    {KIV_EVNT_TORV_1_REQ_TX, {"KIV_EVNT_TORV_1_REQ_TX"}},
    {KIV_EVNT_TORV_1_RESP_TX, {"KIV_EVNT_TORV_1_RESP_TX"}},
    {KIV_EVNT_TORV_1_BEATS_TX, {"KIV_EVNT_TORV_1_BEATS_TX"}},
    {KIV_EVNT_TORV_0_THRPUT, {"KIV_EVNT_TORV_0_THRPUT"}},
    {KIV_EVNT_TORV_1_THRPUT, {"KIV_EVNT_TORV_1_THRPUT"}},
    {KIV_EVNT_TORV_2_THRPUT, {"KIV_EVNT_TORV_2_THRPUT"}},
    {KIV_EVNT_TORV_3_THRPUT, {"KIV_EVNT_TORV_3_THRPUT"}},
    {KIV_EVNT_TORV_4_THRPUT, {"KIV_EVNT_TORV_4_THRPUT"}},
    {KIV_EVNT_TORV_5_THRPUT, {"KIV_EVNT_TORV_5_THRPUT"}},
    {KIV_EVNT_NOTIF_VMFAULT, {"KIV_EVNT_NOTIF_VMFAULT"}},
    {KIV_EVNT_NOTIF_THERMAL_THROTTLE, {"KIV_EVNT_NOTIF_THERMAL_THROTTLE"}},
    {KIV_EVNT_NOTIF_PRE_RESET, {"KIV_EVNT_NOTIF_PRE_RESET"}},
    {KIV_EVNT_NOTIF_POST_RESET, {"KIV_EVNT_NOTIF_POST_RESET"}},
    {KIV_EVNT_NOTIF_MIGRATE_START, {"KIV_EVNT_NOTIF_MIGRATE_START"}},
    {KIV_EVNT_NOTIF_MIGRATE_END, {"KIV_EVNT_NOTIF_MIGRATE_END"}},
    {KIV_EVNT_NOTIF_PAGE_FAULT_START, {"KIV_EVNT_NOTIF_PAGE_FAULT_START"}},
    {KIV_EVNT_NOTIF_PAGE_FAULT_END, {"KIV_EVNT_NOTIF_PAGE_FAULT_END"}},
    {KIV_EVNT_NOTIF_QUEUE_EVICTION, {"KIV_EVNT_NOTIF_QUEUE_EVICTION"}},
    {KIV_EVNT_NOTIF_QUEUE_RESTORE, {"KIV_EVNT_NOTIF_QUEUE_RESTORE"}},
    {KIV_EVNT_NOTIF_UNMAP_FROM_GPU, {"KIV_EVNT_NOTIF_UNMAP_FROM_GPU"}},
    {KIV_EVNT_NOTIF_PROCESS_START, {"KIV_EVNT_NOTIF_PROCESS_START"}},
    {KIV_EVNT_NOTIF_PROCESS_END, {"KIV_EVNT_NOTIF_PROCESS_END"}},
    {KIV_HEALTH_TORV_ERROR, {"KIV_HEALTH_TORV_ERROR"}},
    {KIV_HEALTH_PCIE_REPLAY_COUNT, {"KIV_HEALTH_PCIE_REPLAY_COUNT"}},
    {KIV_HEALTH_RETIRED_PAGE_NUM, {"KIV_HEALTH_RETIRED_PAGE_NUM"}},
    {KIV_HEALTH_PENDING_PAGE_NUM, {"KIV_HEALTH_PENDING_PAGE_NUM"}},
    {KIV_HEALTH_RETIRED_PAGE_LIMIT, {"KIV_HEALTH_RETIRED_PAGE_LIMIT"}},
    {KIV_HEALTH_EEPROM_CONFIG_VALID, {"KIV_HEALTH_EEPROM_CONFIG_VALID"}},
    {KIV_HEALTH_POWER_THROTTLE_TIME, {"KIV_HEALTH_POWER_THROTTLE_TIME"}},
    {KIV_HEALTH_THERMAL_THROTTLE_TIME, {"KIV_HEALTH_THERMAL_THROTTLE_TIME"}},
    {KIV_HEALTH_VIOLATION_COUNTER, {"KIV_HEALTH_VIOLATION_COUNTER"}},
    {KIV_HEALTH_PROCHOT_RESIDENCY_ACC, {"KIV_HEALTH_PROCHOT_RESIDENCY_ACC"}},
    {KIV_HEALTH_PROCHOT_RESIDENCY_PCT, {"KIV_HEALTH_PROCHOT_RESIDENCY_PCT"}},
    {KIV_HEALTH_PPT_RESIDENCY_PCT, {"KIV_HEALTH_PPT_RESIDENCY_PCT"}},
    {KIV_HEALTH_SOCKET_THRM_ACC, {"KIV_HEALTH_SOCKET_THRM_ACC"}},
    {KIV_HEALTH_SOCKET_THRM_PCT, {"KIV_HEALTH_SOCKET_THRM_PCT"}},
    {KIV_HEALTH_VR_THRM_ACC, {"KIV_HEALTH_VR_THRM_ACC"}},
    {KIV_HEALTH_VR_THRM_PCT, {"KIV_HEALTH_VR_THRM_PCT"}},
    {KIV_HEALTH_HBM_THRM_ACC, {"KIV_HEALTH_HBM_THRM_ACC"}},
    {KIV_HEALTH_HBM_THRM_PCT, {"KIV_HEALTH_HBM_THRM_PCT"}},
    {KIV_HEALTH_GFX_CLK_LMT_PWR_ACC, {"KIV_HEALTH_GFX_CLK_LMT_PWR_ACC"}},
    {KIV_HEALTH_GFX_CLK_LMT_PWR_PCT, {"KIV_HEALTH_GFX_CLK_LMT_PWR_PCT"}},
    {KIV_HEALTH_GFX_CLK_LMT_THM_ACC, {"KIV_HEALTH_GFX_CLK_LMT_THM_ACC"}},
    {KIV_HEALTH_GFX_CLK_LMT_THM_PCT, {"KIV_HEALTH_GFX_CLK_LMT_THM_PCT"}},
    {KIV_HEALTH_LOW_UTIL_ACC, {"KIV_HEALTH_LOW_UTIL_ACC"}},
    {KIV_HEALTH_LOW_UTIL_PCT, {"KIV_HEALTH_LOW_UTIL_PCT"}},
    {KIV_HEALTH_GFX_CLK_LMT_TOTAL_ACC, {"KIV_HEALTH_GFX_CLK_LMT_TOTAL_ACC"}},
    {KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT, {"KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT"}},
    {KIV_FI_CPU_SKT_COUNT, {"KIV_FI_CPU_SKT_COUNT"}},
    {KIV_FI_CPU_MODEL, {"KIV_FI_CPU_MODEL"}},
    {KIV_FI_CPU_MODEL_ID, {"KIV_FI_CPU_MODEL_ID"}},
    {KIV_FI_CPU_FAMILY, {"KIV_FI_CPU_FAMILY"}},
    {KIV_FI_CPU_CORES_PER_SKT, {"KIV_FI_CPU_CORES_PER_SKT"}},
    {KIV_FI_CPU_SKT_ENERGY, {"KIV_FI_CPU_SKT_ENERGY"}},
    {KIV_FI_CPU_QRUX_DRIVER_VERSION, {"KIV_FI_CPU_QRUX_DRIVER_VERSION"}},
    {KIV_FI_CPU_SMU_FW_VERSION, {"KIV_FI_CPU_SMU_FW_VERSION"}},
    {KIV_FI_CPU_QRUX_PROTO_VERSION, {"KIV_FI_CPU_QRUX_PROTO_VERSION"}},
    {KIV_FI_CPU_FCLK_FREQUENCY, {"KIV_FI_CPU_FCLK_FREQUENCY"}},
    {KIV_FI_CPU_MCLK_FREQUENCY, {"KIV_FI_CPU_MCLK_FREQUENCY"}},
    {KIV_FI_CPU_CCLK_LIMIT, {"KIV_FI_CPU_CCLK_LIMIT"}},
    {KIV_FI_CPU_SKT_ACTIVE_FREQ_LIMIT, {"KIV_FI_CPU_SKT_ACTIVE_FREQ_LIMIT"}},
    {KIV_FI_CPU_SKT_FREQ_LIMIT_SRC, {"KIV_FI_CPU_SKT_FREQ_LIMIT_SRC"}},
    {KIV_FI_CPU_SKT_FREQ_RANGE_MAX, {"KIV_FI_CPU_SKT_FREQ_RANGE_MAX"}},
    {KIV_FI_CPU_SKT_FREQ_RANGE_MIN, {"KIV_FI_CPU_SKT_FREQ_RANGE_MIN"}},
    {KIV_FI_CPU_SKT_C0_RESIDENCY, {"KIV_FI_CPU_SKT_C0_RESIDENCY"}},
    {KIV_FI_CPU_SKT_LCLK_DPM_LEVEL, {"KIV_FI_CPU_SKT_LCLK_DPM_LEVEL"}},
  };
  return table;
}

bool is_field_valid(kiv_field_t field_id) {
  const fld_id2name_map_t& table = get_field_id_description_from_id();
  return table.find(field_id) != table.end();
}

const char* field_id_string(kiv_field_t field_id) {
  const fld_id2name_map_t& table = get_field_id_description_from_id();
  auto it = table.find(field_id);
  return it == table.end() ? "Unknown" : it->second.name.c_str();
}

}  // namespace kiv
}  // namespace jov

void strncpy_with_null(char* dest, const char* src, size_t size) {
  if (dest == nullptr || size == 0) return;
  if (src == nullptr) {
    dest[0] = '\0';
    return;
  }
  size_t n = 0;
  while (n + 1 < size && src[n] != '\0') {
    dest[n] = src[n];
    ++n;
  }
  dest[n] = '\0';
}

namespace {

constexpr uint32_t kDeviceMask = 0xFFFFu;
constexpr uint32_t kInstanceShift = 16;
constexpr uint32_t kInstanceMask = 0x3FFFu;
constexpr uint32_t kCpuBit = 1u << 30;
constexpr uint32_t kPartitionBit = 1u << 31;

}  // namespace

extern "C" kiv_entity_info_t kiv_get_info_from_entity_index(uint32_t entity_index) {
  kiv_entity_info_t info;
  info.device_index = entity_index & kDeviceMask;
  info.instance_index = (entity_index >> kInstanceShift) & kInstanceMask;
  info.entity_role = (entity_index & kPartitionBit) ? KIV_DEVICE_ROLE_PARTITION_INSTANCE
                                                    : KIV_DEVICE_ROLE_PHYSICAL;
  info.device_type = (entity_index & kCpuBit) ? KIV_DEVICE_TYPE_CPU : KIV_DEVICE_TYPE_GPU;
  return info;
}

extern "C" uint32_t kiv_get_entity_index_from_info(kiv_entity_info_t info) {
  uint32_t index = (info.device_index & kDeviceMask) |
                   ((info.instance_index & kInstanceMask) << kInstanceShift);
  if (info.device_type == KIV_DEVICE_TYPE_CPU) index |= kCpuBit;
  if (info.entity_role == KIV_DEVICE_ROLE_PARTITION_INSTANCE) index |= kPartitionBit;
  return index;
}

extern "C" const char* kiv_status_string(kiv_status_t status) {
  switch (status) {
    case KIV_ST_OK: return "Success";
    case KIV_ST_NOT_SUPPORTED: return "Not supported";
    case KIV_ST_SMI_ERROR: return "System management library error";
    case KIV_ST_FAIL_LOAD_MODULE: return "Failed to load module";
    case KIV_ST_INVALID_HANDLER: return "Invalid handler";
    case KIV_ST_BAD_PARAMETER: return "Bad parameter";
    case KIV_ST_NOT_FOUND: return "Not found";
    case KIV_ST_CONFLICT: return "Conflict";
    case KIV_ST_CLIENT_ERROR: return "Client error";
    case KIV_ST_ALREADY_EXIST: return "Already exists";
    case KIV_ST_MAX_LIMIT: return "Maximum limit reached";
    case KIV_ST_INSUFF_RESOURCES: return "Insufficient resources";
    case KIV_ST_FILE_ERROR: return "File error";
    case KIV_ST_NO_DATA: return "No data";
    case KIV_ST_PERM_ERROR: return "Permission denied";
    case KIV_ST_CORRUPTED_EEPROM: return "Corrupted EEPROM";
    case KIV_ST_DISABLED_MODULE: return "Module disabled";
    case KIV_ST_GROUP_NOT_FOUND: return "Group not found";
    case KIV_ST_FLDGROUP_NOT_FOUND: return "Field group not found";
    case KIV_ST_UNKNOWN_ERROR: return "Unknown error";
  }
  return "Unknown";
}

// Client entry points. The client library is opened once, from the folder this library lies in
// and, failing that, by its SONAME through the loader's own search, and never closed: its gRPC
// threads and handlers outlive kiv_shutdown, and the table it hands out stays valid for the life
// of the process. Looking beside this library first means the client built or installed with it
// wins over any other on the search path. A candidate is taken only when it hands out an entry
// table of our version; one that does not is closed again and the search goes on, unless the
// loader keeps it, when the search by name finds nothing else. When this library was found by a
// relative path that could not be settled, or whose folder is held by a descriptor that no longer
// leads to it, no client is opened at all.
namespace {

constexpr char kClientLibrary[] = "libkiv_client.so";
// Made undeletable only once accepted, so that a refused candidate can be let go.
constexpr int kCandidateOpenMode = RTLD_NOW | RTLD_LOCAL;
constexpr int kKeepOpenMode = RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE;

std::mutex g_client_mutex;  // serialises the one load; g_client is read without it
std::atomic<const KivClientTable*> g_client{nullptr};

// Where this library's file lies, settled while it is loaded.
struct OwnFolder {
  // An absolute path, or the path of the descriptor that holds the folder; empty when unknown.
  std::string path;
  // The relative path this library was found by when the working folder had no path: a path
  // relative to a working folder that may be another by now, never to be followed.
  std::string relative;
  // The descriptor that holds the folder then, and the folder's identity when it was taken: the
  // number is the program's to close and hand out again, so it is checked before each use.
  int held = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// The address asked about is this function's own: internal linkage binds it here, whereas an
// exported name can resolve to a program's or another library's definition of the same name.
// The loader gives the path this library was found by, which is relative when a relative
// library-path entry or dlopen found it: it is made absolute against the working folder of the
// moment it was loaded, which is the folder it was found from. A working folder that has no path
// any more (removed since the process entered it) still leads to its neighbours by the relative
// path, so the folder is then held by a descriptor, kept open for the life of the process.
OwnFolder own_folder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
    return OwnFolder();
  }
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return OwnFolder();
  path.resize(slash);
  OwnFolder own;
  if (path.empty()) {
    own.path = "/";
  } else if (path[0] == '/') {
    own.path = path;
  } else if (char* working = getcwd(nullptr, 0)) {
    own.path = std::string(working) + "/" + path;
    free(working);
  } else {
    own.relative = path;
    const int folder = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat taken;
    if (folder >= 0 && fstat(folder, &taken) == 0) {
      own.path = "/proc/self/fd/" + std::to_string(folder);
      own.held = folder;
      own.device = taken.st_dev;
      own.inode = taken.st_ino;
    } else if (folder >= 0) {
      close(folder);
    }
  }
  return own;
}

// Settled while this library is being loaded, before any caller can change the working folder.
const OwnFolder g_own_folder = own_folder();

// Why the folder found by a relative path cannot be used now, or null when it can: it was never
// held, or its descriptor no longer holds it (closed, or its number handed out again), or the
// descriptor's path does not lead to it (no /proc). Files are opened from that folder by that
// path, so both must still be the folder taken when this library was loaded.
const char* unusable_own_folder() {
  if (g_own_folder.relative.empty()) return nullptr;
  if (g_own_folder.held < 0) return "that could not be held by a descriptor";
  const auto same = [](const struct stat& now) {
    return now.st_dev == g_own_folder.device && now.st_ino == g_own_folder.inode;
  };
  struct stat now;
  if (fstat(g_own_folder.held, &now) != 0 || !same(now)) {
    return "whose descriptor holds it no longer (closed, or its number given to another file)";
  }
  if (stat(g_own_folder.path.c_str(), &now) != 0 || !same(now)) {
    return "that its descriptor's path under /proc/self/fd does not lead to";
  }
  return nullptr;
}

// The candidate's entry table of our version, or null.
const KivClientTable* entry_table(void* library) {
  auto accessor = reinterpret_cast<kiv_client_table_f>(dlsym(library, KIV_CLIENT_TABLE_SYMBOL));
  const KivClientTable* table =
      accessor != nullptr ? accessor(KIV_CLIENT_TABLE_VERSION) : nullptr;
  if (table == nullptr || table->version != KIV_CLIENT_TABLE_VERSION ||
      table->size < sizeof(KivClientTable)) {
    return nullptr;
  }
  return table;
}

const KivClientTable* open_client() {
  if (const char* unusable = unusable_own_folder()) {
    // Both the look beside this library and the loader's search by name could read a folder
    // other than the one this library was found in.
    KIV_LOG(0, "Cannot load the client library: this library was found by the relative path "
                   << g_own_folder.relative
                   << " from a working folder that had no path left, in a folder " << unusable
                   << "; no client is opened by a path relative to the working folder.");
    return nullptr;
  }
  std::string errors;
  // A refused candidate that the loader keeps all the same (linked to stay loaded, as this
  // project's client is): the search by name then finds it again under its soname.
  void* refused_kept = nullptr;
  const auto try_open = [&errors, &refused_kept](const std::string& file) -> const KivClientTable* {
    void* library = dlopen(file.c_str(), kCandidateOpenMode);
    if (library == nullptr) {
      const char* error = dlerror();
      errors += error != nullptr ? error : file;
      errors += "; ";
      return nullptr;
    }
    if (library == refused_kept) {
      errors += "the refused library stayed loaded, and the search by name finds it again and "
                "cannot pass it; ";
      dlclose(library);
      return nullptr;
    }
    const KivClientTable* table = entry_table(library);
    if (table == nullptr) {
      errors += file + ": no entry table of version " + std::to_string(KIV_CLIENT_TABLE_VERSION) +
                "; ";
      dlclose(library);
      if (void* still = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        refused_kept = still;
        dlclose(still);
      }
      return nullptr;
    }
    // The library stays loaded through the handle that is kept; this makes it undeletable too.
    if (dlopen(file.c_str(), kKeepOpenMode) == nullptr) dlerror();
    return table;
  };
  if (!g_own_folder.path.empty()) {
    if (const KivClientTable* table = try_open(g_own_folder.path + "/" + kClientLibrary)) {
      return table;
    }
  }
  if (const KivClientTable* table = try_open(kClientLibrary)) return table;
  KIV_LOG(0, "Cannot load the client library: " << errors);
  return nullptr;
}

const KivClientTable* load_client() {
  std::lock_guard<std::mutex> lock(g_client_mutex);
  if (const KivClientTable* table = g_client.load()) return table;
  const KivClientTable* table = open_client();
  if (table != nullptr) g_client.store(table);
  return table;
}

}  // namespace

extern "C" kiv_status_t kiv_init(uint64_t flags) {
  const KivClientTable* client = nullptr;
  // The search builds paths and texts; nothing it throws may leave a C entry point.
  try {
    client = load_client();
  } catch (const std::exception& e) {
    KIV_LOG(0, "Cannot load the client library: " << e.what());
  }
  if (client == nullptr) return KIV_ST_FAIL_LOAD_MODULE;
  return client->init(flags);
}

extern "C" kiv_status_t kiv_shutdown(void) {
  const KivClientTable* client = g_client.load();
  return client != nullptr ? client->shutdown() : KIV_ST_OK;
}

extern "C" kiv_status_t kiv_connect(const char* address, kiv_handle_t* handle, const char* opt1,
                                    const char* opt2, const char* opt3) {
  const KivClientTable* client = g_client.load();
  if (client == nullptr) return KIV_ST_CLIENT_ERROR;
  return client->connect(address, handle, opt1, opt2, opt3);
}

// The other entry points forward as they are; before kiv_init they answer a client error.
#define KIV_FORWARD(entry, ...)                          \
  const KivClientTable* client = g_client.load();        \
  return client != nullptr ? client->entry(__VA_ARGS__) : KIV_ST_CLIENT_ERROR

extern "C" kiv_status_t kiv_disconnect(kiv_handle_t handle) { KIV_FORWARD(disconnect, handle); }

extern "C" kiv_status_t kiv_device_get_all(kiv_handle_t handle, uint32_t* gpu_ids,
                                           uint32_t* count) {
  KIV_FORWARD(device_get_all, handle, gpu_ids, count);
}

extern "C" kiv_status_t kiv_group_get_all_ids(kiv_handle_t handle, kiv_gpu_group_t* ids,
                                              uint32_t* count) {
  KIV_FORWARD(group_get_all_ids, handle, ids, count);
}

extern "C" kiv_status_t kiv_group_field_get_all_ids(kiv_handle_t handle, kiv_field_grp_t* ids,
                                                    uint32_t* count) {
  KIV_FORWARD(group_field_get_all_ids, handle, ids, count);
}

extern "C" kiv_status_t kiv_job_get_stats(kiv_handle_t handle, const char* job_id,
                                          kiv_job_info_t* info) {
  KIV_FORWARD(job_get_stats, handle, job_id, info);
}

extern "C" kiv_status_t kiv_policy_get(kiv_handle_t handle, kiv_gpu_group_t group_id,
                                       uint32_t* count, kiv_policy_t* policies) {
  KIV_FORWARD(policy_get, handle, group_id, count, policies);
}

extern "C" kiv_status_t kiv_policy_register(kiv_handle_t handle, kiv_gpu_group_t group_id,
                                            kiv_policy_register_callback callback) {
  KIV_FORWARD(policy_register, handle, group_id, callback);
}

extern "C" kiv_status_t kiv_policy_unregister(kiv_handle_t handle, kiv_gpu_group_t group_id) {
  KIV_FORWARD(policy_unregister, handle, group_id);
}

#undef KIV_FORWARD
