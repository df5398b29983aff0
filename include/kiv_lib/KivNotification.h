// The notification source: device events delivered as field values rather than read. It lies
// outside this system; the watch table relies only on the operations below. An implementation
// must make them safe from any thread: listen runs on its own thread while the others are called
// with the watch lock held, so they must not call back into the watch table.
//
// Listening is counted per GPU, because several watches and running jobs may listen on one GPU
// and stop_listening names only the GPU:
// - each set_listen_events call adds one to a GPU's count for every event pair of that GPU in its
//   list (a pair listed twice adds two; pairs of fields that are not events add nothing), also
//   when the call answers a failure;
// - each stop_listening(gpu) takes one away; a count never goes below zero;
// - the source delivers a GPU's events while its count is above zero, and stops for that GPU
//   only when the count reaches zero.
// The watch table calls set_listen_events once for each watch it makes, with all the watch's
// pairs, and stop_listening once for each event pair of that watch when the watch ends (the same
// GPU index once per event field of that GPU), never twice for one watch. So a watch's end takes
// away exactly what its start added and ends no other watch's or running job's events. A job's
// start also passes its process-event pairs to set_listen_events, and the job's end (a stop, a
// removal, or a start that failed after that call) calls stop_listening once for each event pair
// of that call and for no other pair of the job: a process event that the job field group holds
// is a pair of the job's watch and is stopped once, when that watch ends.
#ifndef KIV_LIB_KIVNOTIFICATION_H_
#define KIV_LIB_KIVNOTIFICATION_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

// One device event of one GPU.
typedef struct {
  uint32_t gpu_id;
  kiv_field_value field;
} kiv_evnt_notification_t;

// The most events a listen takes at once. Defined with the notification source's implementation;
// a program that has none defines it itself.
extern const uint32_t kMaxTSMIEvents;

class KivNotification {
 public:
  // True when the field arrives as a device event.
  virtual bool is_notification_event(kiv_field_t field) = 0;
  // Starts listening for the event fields among the pairs, counting them per GPU (see above);
  // other pairs are ignored.
  virtual kiv_status_t set_listen_events(const std::vector<KivFieldKey> fields) = 0;
  // Waits at most timeout_ms; fills at most *num_events records and sets *num_events to the
  // number filled.
  virtual kiv_status_t listen(kiv_evnt_notification_t* events, uint32_t* num_events,
                              uint32_t timeout_ms) = 0;
  // Takes one away from the GPU's listening count (see above).
  virtual kiv_status_t stop_listening(uint32_t gpu_index) = 0;
  virtual ~KivNotification() {}
};

using KivNotificationPtr = std::shared_ptr<KivNotification>;

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVNOTIFICATION_H_
