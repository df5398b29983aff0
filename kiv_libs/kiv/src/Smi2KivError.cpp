/*
 * Converts library statuses to KIV statuses through a 57-entry table built at compile time. Every
 * slot starts as KIV_ST_UNKNOWN_ERROR, and only the nine listed statuses are overwritten.
 */
#include "kiv_lib/impl/Smi2KivError.h"

#include <array>
#include <cstddef>

namespace jov {
namespace kiv {

namespace {

constexpr size_t kTableSize = 57;  // library statuses 0 to 56

constexpr std::array<kiv_status_t, kTableSize> make_table() {
  std::array<kiv_status_t, kTableSize> table{};
  for (auto& entry : table) entry = KIV_ST_UNKNOWN_ERROR;
  table[JOVSMI_STATUS_SUCCESS] = KIV_ST_OK;
  table[JOVSMI_STATUS_INVAL] = KIV_ST_BAD_PARAMETER;
  table[JOVSMI_STATUS_NOT_SUPPORTED] = KIV_ST_NOT_SUPPORTED;
  table[JOVSMI_STATUS_NO_PERM] = KIV_ST_PERM_ERROR;
  table[JOVSMI_STATUS_FILE_ERROR] = KIV_ST_FILE_ERROR;
  table[JOVSMI_STATUS_OUT_OF_RESOURCES] = KIV_ST_INSUFF_RESOURCES;
  table[JOVSMI_STATUS_NOT_FOUND] = KIV_ST_NOT_FOUND;
  table[JOVSMI_STATUS_NO_DATA] = KIV_ST_NO_DATA;
  table[JOVSMI_STATUS_CORRUPTED_EEPROM] = KIV_ST_CORRUPTED_EEPROM;
  return table;
}

constexpr std::array<kiv_status_t, kTableSize> kStatusTable = make_table();

}  // namespace

kiv_status_t Smi2KivError(jovsmi_status_t status) {
  const auto index = static_cast<size_t>(status);
  // A status past the table, negative ones included once cast to size_t, falls back to
  // KIV_ST_UNKNOWN_ERROR instead of reading out of range.
  return index < kTableSize ? kStatusTable[index] : KIV_ST_UNKNOWN_ERROR;
}

}  // namespace kiv
}  // namespace jov
