// Takes a capability away from the calling thread for good, as a process that was never granted
// it would be: out of the bounding set where the thread may change that set (root), then out of
// the effective, permitted and inheritable sets. Capabilities are per thread, so call it on the
// thread that will try to raise the capability, in a child process of its own.
#ifndef KIV_CHECKS_CAPABILITY_DROP_H_
#define KIV_CHECKS_CAPABILITY_DROP_H_

#include <sys/prctl.h>

#include "kiv_capabilities.h"

// True when the capability can no longer be raised.
inline bool drop_capability_for_good(cap_value_t cap) {
  // Refused without the right to change the bounding set; the capability is then not ours to
  // lose from it anyway.
  prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  for (cap_flag_t set : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE}) {
    if (jov::kiv::ModifyCapability(cap, set, false) != 0) return false;
  }
  bool permitted = true;
  return jov::kiv::GetCapability(cap, CAP_PERMITTED, &permitted) == 0 && !permitted &&
         jov::kiv::ModifyCapability(cap, CAP_EFFECTIVE, true) != 0;
}

#endif  // KIV_CHECKS_CAPABILITY_DROP_H_
