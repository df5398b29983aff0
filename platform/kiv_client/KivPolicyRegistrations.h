// The policy registrations of one connection, held to the admission protocol. Each registration
// is one RegisterPolicy server stream read by a thread of its own; the registering caller waits
// up to kAdmissionWait for the server's admission, its rejection or, from a server that
// predates admission, a first notification. A server that stays silent is presumed to predate
// admission for the rest of the connection, until an admission shows otherwise. Notifications
// reach the callbacks on one delivery thread, in arrival order.
//
// mutex_ guards every member below it and each Registration's state; it is never held across an
// RPC, a join or a callback. All operations are thread-safe and may be called from a callback,
// except close(), which a callback of this connection must not call (on_delivery_thread()).
#ifndef KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_
#define KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv.grpc.pb.h"
#include "kiv/kiv.h"

namespace jov {
namespace kiv {

class KivPolicyRegistrations {
 public:
  // At least as long as a server that admits takes to say so under load.
  static constexpr std::chrono::milliseconds kAdmissionWait{5000};

  explicit KivPolicyRegistrations(::kiv::KivAPI::Stub* stub);
  ~KivPolicyRegistrations();
  KivPolicyRegistrations(const KivPolicyRegistrations&) = delete;
  KivPolicyRegistrations& operator=(const KivPolicyRegistrations&) = delete;

  // KIV_ST_OK once admitted (or presumed to be), the mapped status of a rejection,
  // KIV_ST_CONFLICT for a group already registered, KIV_ST_CLIENT_ERROR when the connection
  // closes during the wait.
  kiv_status_t register_group(kiv_gpu_group_t group_id, kiv_policy_register_callback callback);
  // Tells the server first and only then cancels the stream; no callback of the group starts
  // once this is called, and one already under way on the delivery thread has ended when this
  // returns (unless called from that callback), so the caller must not hold what the group's
  // callback waits for. Ends a waiting registration with KIV_ST_OK.
  kiv_status_t unregister_group(kiv_gpu_group_t group_id);
  bool on_delivery_thread() const;
  // Ends every registration (a waiting one with KIV_ST_CLIENT_ERROR) and joins every thread.
  void close();

 private:
  struct Registration;
  using RegistrationPtr = std::shared_ptr<Registration>;
  struct Delivery {
    RegistrationPtr registration;
    kiv_policy_callback_response_t response;
  };

  void read(const RegistrationPtr& registration);
  void deliver();
  void queue(const RegistrationPtr& registration, const ::kiv::RegisterPolicyResponse& message);
  void end_wait(const RegistrationPtr& registration, kiv_status_t result);
  std::vector<std::thread> take_retired_threads();

  ::kiv::KivAPI::Stub* const stub_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // every change of state below or of a registration's
  bool closing_ = false;
  bool presumed_old_ = false;  // the server is presumed to predate admission
  std::map<kiv_gpu_group_t, RegistrationPtr> active_;
  std::vector<RegistrationPtr> retired_;  // ended calls whose reader may still need a join
  std::deque<Delivery> deliveries_;
  RegistrationPtr in_callback_;  // whose callback the delivery thread is running
  std::thread delivery_thread_;
  std::thread::id delivery_id_;  // kept after close() moves delivery_thread_ out to join it
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_
