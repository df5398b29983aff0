// Checks of the platform stand-ins: the bootstrap library's packing, texts and table, and that a
// program's own definition of a library function replaces the shared stand-in's.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_fields.h"
#include "kiv_lib/kiv_common.h"

// This program's own definition: it must win over the stand-in's.
extern "C" jovsmi_status_t jovsmi_get_socket_handles(uint32_t* socket_count,
                                                     jovsmi_socket_handle* socket_handles) {
  // A null count is refused; a null array or a zero count only reports the count, and otherwise
  // the first slot receives a marker handle that the tests look for.
  if (socket_count == nullptr) return JOVSMI_STATUS_INVAL;
  if (socket_handles != nullptr && *socket_count > 0) {
    socket_handles[0] = reinterpret_cast<jovsmi_socket_handle>(0x5150);
  }
  *socket_count = 1;
  return JOVSMI_STATUS_SUCCESS;
}

namespace {

TEST(Interposition, ProgramDefinitionReplacesStandIn) {
  uint32_t count = 0;
  ASSERT_EQ(jovsmi_get_socket_handles(&count, nullptr), JOVSMI_STATUS_SUCCESS);
  EXPECT_EQ(count, 1u) << "the stand-in's empty socket list answered instead of this program's";
  jovsmi_socket_handle socket = nullptr;
  ASSERT_EQ(jovsmi_get_socket_handles(&count, &socket), JOVSMI_STATUS_SUCCESS);
  EXPECT_EQ(socket, reinterpret_cast<jovsmi_socket_handle>(0x5150));
}

// A null output pointer gets the invalid-argument status, while a valid one gets not-supported, so
// the argument check comes before the not-supported answer.
TEST(Interposition, StandInBehavesAsAMachineWithoutGpus) {
  EXPECT_EQ(jovsmi_init(JOVSMI_INIT_JOV_GPUS), JOVSMI_STATUS_SUCCESS);
  uint32_t processors = 7;
  EXPECT_EQ(jovsmi_get_processor_handles(nullptr, &processors, nullptr), JOVSMI_STATUS_NOT_SUPPORTED);
  jovsmi_processor_type_t type;
  EXPECT_EQ(jovsmi_get_processor_type(nullptr, &type), JOVSMI_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(jovsmi_get_processor_type(nullptr, nullptr), JOVSMI_STATUS_INVAL);
  EXPECT_EQ(jovsmi_shut_down(), JOVSMI_STATUS_SUCCESS);
}

// The rows cover zero, the largest values used here, both roles and both device types, so every
// field must come back unchanged after packing and unpacking.
TEST(EntityIndex, PackingRoundTrips) {
  const kiv_entity_info_t rows[] = {
      {0, 0, KIV_DEVICE_ROLE_PHYSICAL, KIV_DEVICE_TYPE_GPU},
      {127, 0, KIV_DEVICE_ROLE_PHYSICAL, KIV_DEVICE_TYPE_GPU},
      {9, 1, KIV_DEVICE_ROLE_PHYSICAL, KIV_DEVICE_TYPE_GPU},
      {0, 0, KIV_DEVICE_ROLE_PARTITION_INSTANCE, KIV_DEVICE_TYPE_GPU},
      {3, 7, KIV_DEVICE_ROLE_PARTITION_INSTANCE, KIV_DEVICE_TYPE_GPU},
      {2, 0, KIV_DEVICE_ROLE_PHYSICAL, KIV_DEVICE_TYPE_CPU},
      {65535, 16383, KIV_DEVICE_ROLE_PARTITION_INSTANCE, KIV_DEVICE_TYPE_CPU},
  };
  for (const kiv_entity_info_t& in : rows) {
    const kiv_entity_info_t out = kiv_get_info_from_entity_index(kiv_get_entity_index_from_info(in));
    EXPECT_EQ(out.device_index, in.device_index);
    EXPECT_EQ(out.instance_index, in.instance_index);
    EXPECT_EQ(out.entity_role, in.entity_role);
    EXPECT_EQ(out.device_type, in.device_type);
  }
}

// Any plain index below 128 must decode as a physical GPU with instance 0, so a bare GPU id can be
// used as an entity index as it stands.
TEST(EntityIndex, PlainGpuIndexIsAPhysicalGpu) {
  for (uint32_t gpu = 0; gpu < 128; ++gpu) {
    const kiv_entity_info_t info = kiv_get_info_from_entity_index(gpu);
    EXPECT_EQ(info.device_index, gpu);
    EXPECT_EQ(info.instance_index, 0u);
    EXPECT_EQ(info.entity_role, KIV_DEVICE_ROLE_PHYSICAL);
    EXPECT_EQ(info.device_type, KIV_DEVICE_TYPE_GPU);
  }
}

// The set's size must equal the number of statuses checked: those from 0 to
// KIV_ST_FLDGROUP_NOT_FOUND, which is that value plus one, and then KIV_ST_UNKNOWN_ERROR. That
// holds only when no two statuses share a text.
TEST(StatusString, EveryStatusHasItsOwnText) {
  std::set<std::string> texts;
  for (uint32_t s = 0; s <= KIV_ST_FLDGROUP_NOT_FOUND; ++s) {
    const std::string text = kiv_status_string(static_cast<kiv_status_t>(s));
    EXPECT_NE(text, "Unknown") << "status " << s;
    texts.insert(text);
  }
  const std::string unknown_error = kiv_status_string(KIV_ST_UNKNOWN_ERROR);
  EXPECT_NE(unknown_error, "Unknown");
  texts.insert(unknown_error);
  EXPECT_EQ(texts.size(), KIV_ST_FLDGROUP_NOT_FOUND + 2u) << "two statuses share a text";
  // A value outside the checked statuses falls back to the shared text.
  EXPECT_STREQ(kiv_status_string(static_cast<kiv_status_t>(19)), "Unknown");
}

// The buffer is first filled with 'x', so a missing terminator or a stray write shows. A
// ten-character source into eight bytes keeps seven characters and the terminator, and a null
// source yields an empty string.
TEST(StrncpyWithNull, CopiesAtMostSizeMinusOneAndTerminates) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  strncpy_with_null(buffer, "abcdefghij", sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");

  std::memset(buffer, 'x', sizeof buffer);
  strncpy_with_null(buffer, "abc", sizeof buffer);
  EXPECT_STREQ(buffer, "abc");

  std::memset(buffer, 'x', sizeof buffer);
  strncpy_with_null(buffer, nullptr, sizeof buffer);
  EXPECT_STREQ(buffer, "");

  std::memset(buffer, 'x', sizeof buffer);
  strncpy_with_null(buffer, "abc", 0);
  EXPECT_EQ(buffer[0], 'x') << "a size of 0 wrote";

  // The buffer still holds the 'x' bytes from the size-0 case, so the empty result shows that a
  // size of 1 wrote only the terminator.
  strncpy_with_null(buffer, "abc", 1);
  EXPECT_STREQ(buffer, "");
}

// Invalid and unknown ids are rejected, yet an unknown id still gets a non-null name. The table's
// size pins how many fields are described.
TEST(FieldTable, NamesAndValidity) {
  using namespace jov::kiv;
  EXPECT_TRUE(is_field_valid(KIV_FI_GPU_CLOCK));
  EXPECT_TRUE(is_field_valid(KIV_FI_PROF_SIMD_UTILIZATION));
  EXPECT_TRUE(is_field_valid(KIV_EVNT_NOTIF_PROCESS_END));
  EXPECT_FALSE(is_field_valid(KIV_FI_INVALID));
  EXPECT_FALSE(is_field_valid(static_cast<kiv_field_t>(9999)));
  EXPECT_STREQ(field_id_string(KIV_FI_PCIE_RX), "KIV_FI_PCIE_RX");
  EXPECT_STREQ(field_id_string(KIV_FI_ECC_FIRST), "KIV_FI_ECC_SDMA_CE");
  ASSERT_NE(field_id_string(static_cast<kiv_field_t>(9999)), nullptr);
  EXPECT_EQ(get_field_id_description_from_id().at(KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT).name,
            "KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT");
  EXPECT_EQ(get_field_id_description_from_id().size(), 259u);
}

}  // namespace

// These assertions pin the numbering of the field blocks, so any renumbering fails at compile time
// rather than at run time.
static_assert(KIV_FI_ECC_FIRST == KIV_FI_ECC_SDMA_CE && KIV_FI_ECC_SDMA_CE == 602, "ECC block");
static_assert(KIV_FI_ECC_LAST == KIV_FI_ECC_DEFERRED_TOTAL && KIV_FI_ECC_LAST == 659, "ECC block");
static_assert(KIV_FI_ECC_MPIO_DE == 658 && KIV_FI_ECC_UMC_CE == 628, "ECC block order");
static_assert(KIV_EVNT_NOTIF_FIRST == KIV_EVNT_NOTIF_VMFAULT && KIV_EVNT_NOTIF_LAST == 2012, "events");
static_assert(KIV_FI_CPU_FIRST == KIV_FI_CPU_SKT_COUNT && KIV_FI_CPU_LAST == 10017, "CPU block");
static_assert(KIV_FI_PROF_SIMD_UTILIZATION == 853 && KIV_FI_GPU_JPEG_BUSY_INST == 521, "blocks");
static_assert(KIV_HEALTH_GFX_CLK_LMT_TOTAL_PCT == 3025 && KIV_FI_TORV_TOTAL_WRITE_KB == 717, "blocks");
// The size of the value union is pinned, so its layout cannot grow unnoticed.
static_assert(sizeof(kiv_field_value_data) == 256, "value union");
