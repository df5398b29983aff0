// The policy registrations of one connection, held to the admission protocol. Each registration
// is one RegisterPolicy server stream read by a thread of its own; the registering caller waits
// up to kAdmissionWait for the server's admission, its rejection or, from a server that
// predates admission, a first notification. A server that stays silent is presumed to predate
// admission for the rest of the connection, until an admission shows otherwise; once the
// connection has seen an admission it never presumes so again. A stream that the server had
// accepted and that ends without being withdrawn is opened again, after a pause that doubles up
// to kLastRetry, until the server accepts it again or the group is unregistered. Notifications
// reach the callbacks on one delivery thread, in arrival order; at most kQueueBound of a
// registration wait for it, and its reader stops reading while they do, so the stream's flow
// control holds the server back.
//
// mutex_ guards every member below it and each Registration's state; it is never held across an
// RPC, a join, a callback or a log line. All operations are thread-safe and may be called from a
// callback of any connection, except close(), which joins threads (in_callback()). Called from a
// callback, nothing waits for a callback or joins a thread: unregister_group() there does not
// wait for the group's running callback, and only register_group() waits, as anywhere, for the
// server's answer (at most kAdmissionWait). Finished readers are joined by the delivery thread
// as soon as it is free of callbacks.
#ifndef KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_
#define KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // Notifications of one registration that may wait for the delivery thread.
  static constexpr size_t kQueueBound = 256;
  // The pause before a lost stream is opened again, doubled after each failed attempt up to
  // kLastRetry.
  static constexpr std::chrono::milliseconds kFirstRetry{200};
  static constexpr std::chrono::milliseconds kLastRetry{10000};
  // At most one line per interval about notifications dropped for an unknown condition.
  static constexpr std::chrono::seconds kDropLineInterval{10};

  explicit KivPolicyRegistrations(::kiv::KivAPI::Stub* stub);
  ~KivPolicyRegistrations();
  KivPolicyRegistrations(const KivPolicyRegistrations&) = delete;
  KivPolicyRegistrations& operator=(const KivPolicyRegistrations&) = delete;

  // KIV_ST_OK once admitted (or presumed to be, or when the wait ends without an answer),
  // the mapped status of a rejection, KIV_ST_CONFLICT for a group already registered,
  // KIV_ST_CLIENT_ERROR when the connection closes during the wait. Throws std::system_error
  // when a thread cannot start; the group is then free again.
  kiv_status_t register_group(kiv_gpu_group_t group_id, kiv_policy_register_callback callback);
  // Ends the group's registration here, tells the server and cancels the stream; KIV_ST_OK for
  // a registered group even when the server does not confirm (that is logged), and it ends a
  // waiting registration with KIV_ST_OK. No callback of the group starts once this is called.
  // Outside a callback it also returns only after a running callback of the group has ended,
  // so the caller must not hold what that callback waits for.
  kiv_status_t unregister_group(kiv_gpu_group_t group_id);
  // Whether the calling thread is the delivery thread of any connection, i.e. inside a callback.
  static bool in_callback();
  // Ends every registration (a waiting one with KIV_ST_CLIENT_ERROR) and joins every thread.
  void close();

 private:
  struct Registration;
  using RegistrationPtr = std::shared_ptr<Registration>;
  struct Delivery {
    RegistrationPtr registration;
    kiv_policy_callback_response_t response;
  };
  // What the connection has learnt of the server's admission protocol.
  enum class Server { kUnknown, kPresumedOld, kAdmits };

  void read(const RegistrationPtr& registration);
  // One RegisterPolicy call read to its end; *accepted tells whether the server accepted it.
  grpc::Status stream(const RegistrationPtr& registration, grpc::ClientContext* context,
                      bool* accepted);
  void accept(const RegistrationPtr& registration, bool admitted);
  void queue(const RegistrationPtr& registration, const ::kiv::RegisterPolicyResponse& message);
  void deliver();
  void end_wait(const RegistrationPtr& registration, kiv_status_t result);
  // No callback of it starts any more, and its group is free to register again.
  void retire(const RegistrationPtr& registration);
  std::thread take_reader(const RegistrationPtr& registration);
  std::vector<std::thread> take_finished_readers();

  ::kiv::KivAPI::Stub* const stub_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // every change of state below or of a registration's
  bool closing_ = false;
  Server server_ = Server::kUnknown;
  std::map<kiv_gpu_group_t, RegistrationPtr> active_;
  std::vector<RegistrationPtr> readers_;  // every registration whose reader is not yet joined
  std::deque<Delivery> deliveries_;
  RegistrationPtr in_callback_;  // whose callback the delivery thread is running
  std::thread delivery_thread_;
  // Notifications dropped for an unknown condition since the last line that said so.
  size_t unlogged_drops_ = 0;
  std::chrono::steady_clock::time_point last_drop_line_{};
  bool drop_line_written_ = false;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_
