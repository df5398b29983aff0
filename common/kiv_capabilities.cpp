/*
 * Reads and changes the calling process's capability sets through libcap: each helper fetches the
 * set, reads or edits one flag, and frees it. ScopedCapability builds on them, raising a
 * capability only when absent and recording that in raised_, so its destructor and Relinquish
 * clear only what it set.
 */
#include "kiv_capabilities.h"

#include <cerrno>

namespace jov {
namespace kiv {

int GetCapability(int cap, cap_flag_t flag, bool* enabled) {
  if (enabled == nullptr) return -1;
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return errno;
  cap_flag_value_t value = CAP_CLEAR;
  if (cap_get_flag(caps, static_cast<cap_value_t>(cap), flag, &value) != 0) {
    // errno is saved first because cap_free may overwrite it.
    const int err = errno;
    cap_free(caps);
    return err;
  }
  // On a failing free, *enabled is left untouched.
  if (cap_free(caps) != 0) return errno;
  *enabled = (value == CAP_SET);
  return 0;
}

int ModifyCapability(int cap, cap_flag_t flag, bool enable) {
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return errno;
  const cap_value_t values[1] = {static_cast<cap_value_t>(cap)};
  if (cap_set_flag(caps, flag, 1, values, enable ? CAP_SET : CAP_CLEAR) != 0 ||
      cap_set_proc(caps) != 0) {
    const int err = errno;
    cap_free(caps);
    return err;
  }
  if (cap_free(caps) != 0) return errno;
  return 0;
}

ScopedCapability::ScopedCapability(cap_value_t cap, cap_flag_t cap_type)
    : cap_(cap), cap_type_(cap_type), error_(0), raised_(false) {
  bool already = false;
  error_ = GetCapability(cap_, cap_type_, &already);
  // An error or an already-set capability leaves raised_ false, so the destructor clears nothing.
  if (error_ != 0 || already) return;
  error_ = ModifyCapability(cap_, cap_type_, true);
  raised_ = (error_ == 0);
}

ScopedCapability::~ScopedCapability() {
  if (raised_) ModifyCapability(cap_, cap_type_, false);
}

void ScopedCapability::Relinquish() {
  if (!raised_) {
    error_ = 0;
    return;
  }
  error_ = ModifyCapability(cap_, cap_type_, false);
  // On failure raised_ stays true, so the destructor tries again.
  if (error_ == 0) raised_ = false;
}

}  // namespace kiv
}  // namespace jov
