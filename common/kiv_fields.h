// The supported-field table of the bootstrap library. Constant after start-up; safe from any thread.
#ifndef KIV_COMMON_KIV_FIELDS_H_
#define KIV_COMMON_KIV_FIELDS_H_

#include <map>
#include <string>

#include "kiv/kiv.h"

namespace jov {
namespace kiv {

struct kiv_field_description_t {
  std::string name;  // the identifier's own name, e.g. "KIV_FI_GPU_CLOCK"
};

using fld_id2name_map_t = std::map<kiv_field_t, kiv_field_description_t>;

const fld_id2name_map_t& get_field_id_description_from_id();
bool is_field_valid(kiv_field_t field_id);
// The field's name; "Unknown" for an identifier the table does not hold. Never null.
const char* field_id_string(kiv_field_t field_id);

}  // namespace kiv
}  // namespace jov

#endif  // KIV_COMMON_KIV_FIELDS_H_
