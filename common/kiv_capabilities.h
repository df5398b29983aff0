// Process capability helpers on libcap. They keep no state of their own and take no lock; the
// capability sets they read and change are the calling thread's, so a ScopedCapability is raised
// and dropped on one thread.
#ifndef KIV_COMMON_KIV_CAPABILITIES_H_
#define KIV_COMMON_KIV_CAPABILITIES_H_

#include <sys/capability.h>

namespace jov {
namespace kiv {

// 0 and *enabled set to whether `cap` is in the `flag` set; -1 for a null `enabled`; otherwise
// the errno of the failing libcap call.
int GetCapability(int cap, cap_flag_t flag, bool* enabled);

// Sets or clears `cap` in the `flag` set. 0, or the errno of the failing libcap call.
int ModifyCapability(int cap, cap_flag_t flag, bool enable);

// Raises a capability for the guard's lifetime. A capability that was already in the set when
// the guard was built is left as it was: a service that runs with it must not lose it.
class ScopedCapability {
 public:
  ScopedCapability(cap_value_t cap, cap_flag_t cap_type);
  ~ScopedCapability();

  // Drops what the guard raised; error() then holds the result.
  void Relinquish();
  // Result of the last change: 0 or an errno.
  int error() const { return error_; }

 private:
  ScopedCapability(const ScopedCapability&) = delete;
  ScopedCapability& operator=(const ScopedCapability&) = delete;

  cap_value_t cap_;
  cap_flag_t cap_type_;
  int error_;
  bool raised_;  // the guard raised the capability and has not dropped it yet
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_COMMON_KIV_CAPABILITIES_H_
