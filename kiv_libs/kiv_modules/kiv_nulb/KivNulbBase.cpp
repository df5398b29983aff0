/*
 * Gives every field of the shared check state a defined start before any set-up runs: one
 * iteration, no queue, both agents at the all-ones handle, zero handles for the pools, code object
 * reader and executable, base profile, verbosity 1, and a zeroed aql_ packet.
 */
#include "kiv_modules/kiv_nulb/KivNulbBase.h"

#include <cstring>

namespace jov {
namespace kiv {

namespace {
constexpr hsa_agent_t kNoAgent{~0ULL};
}  // namespace

KivNulbBase::KivNulbBase()
    : num_iteration_(1),
      main_queue_(nullptr),
      gpu_device1_(kNoAgent),
      cpu_device_(kNoAgent),
      device_pool_{0},
      cpu_pool_{0},
      kern_arg_pool_{0},
      kernel_object_(0),
      group_segment_size_(0),
      kernarg_size_(0),
      kernarg_align_(0),
      kernarg_buffer_(nullptr),
      code_obj_rdr_{0},
      executable_{0},
      profile_(HSA_PROFILE_BASE),
      group_size_(0),
      private_segment_size_(0),
      requires_profile_(-1),
      enable_interrupt_(false),
      title_("unset_title"),
      verbosity_(1),
      monitor_verbosity_(0) {
  std::memset(&aql_, 0, sizeof(aql_));
}

KivNulbBase::~KivNulbBase() = default;

}  // namespace kiv
}  // namespace jov
