// The policy registrations of one connection, held to the admission protocol. Each registration
// is one RegisterPolicy server stream read by a thread of its own; the registering caller waits
// up to kAdmissionWait for the server's admission, its rejection or, from a server that
// predates admission, a first notification. A server that stays silent is presumed to predate
// admission for the rest of the connection, until an admission shows otherwise; once the
// connection has seen an admission it never presumes so again. A stream that the server had
// accepted and that ends without being withdrawn is opened again, after a pause that doubles up
// to kLastRetry, until the server accepts it again or the group is unregistered; the pause starts
// afresh only after a stream that stayed open kSteadyStream or brought a notification, so a
// server that ends each stream as soon as it accepts it is not met with a new one every
// kFirstRetry. The lines about ended and refused streams, about callbacks that throw and about
// unregisters the server is not told of or does not confirm are written at most once per
// kLineInterval per registration (the last two per connection), with a count of those held back.
// Notifications reach the callbacks on one delivery thread, in arrival order; at most
// kQueueBound of a registration wait for it, and its reader stops reading while they do, so the
// stream's flow control holds the server back. An exception a callback throws stays here: it is
// logged and delivery goes on.
//
// mutex_ guards every member below it and each Registration's state; it is never held across an
// RPC, a join, a callback or a log line. All operations are thread-safe and may be called from a
// callback of any connection, except close(), which joins threads (in_callback()).
// Called from a callback, nothing waits for a callback or a thread, and only register_group()
// waits, as anywhere, for the server's answer (at most kAdmissionWait): unregister_group() there
// waits neither for the group's running callback nor for the server. It queues the
// UnRegisterPolicy call for the connection's one unregister thread, which makes the calls through
// gRPC's asynchronous stub on a completion queue of its own: the calls of different groups are
// under way at once, each with kCallDeadline from when it is sent, while a group's own unregisters
// go out one after another in the order they were made. At most kMostUnregisters wait or are
// under way at a time, and past that the group's stream is ended at once instead, which
// withdraws the registration on the server as well. A group's new stream opens only once the
// group's own queued unregisters have their answers or have run out their deadlines, so the
// server sees an unregister before the new stream and cannot take it for the new one's; other
// groups' unregisters hold it back in nothing. Only the unregister thread touches its calls and
// waits on the queue; the queue and the alarm that wakes that thread are made under mutex_ before
// the thread starts and kept to the end. Finished readers are joined by the delivery thread as
// soon as it is free of callbacks, and by close(), which also has the unregister thread cancel
// its calls under way, drops those queued and joins the unregister thread.
#ifndef KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_
#define KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_

#include <grpcpp/alarm.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // A stream open this long shows the server up again, as a notification on it does.
  static constexpr std::chrono::milliseconds kSteadyStream = kLastRetry;
  // At most one line per interval about notifications dropped for an unknown condition.
  static constexpr std::chrono::seconds kDropLineInterval{10};
  // At most one line per interval and registration about its ended or refused streams and about
  // its callback throwing, each.
  static constexpr std::chrono::seconds kLineInterval{60};
  // Unregisters made in callbacks that may be queued or under way at once, per connection.
  static constexpr size_t kMostUnregisters = 64;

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
  // Outside a callback it waits for the server's answer (at most kCallDeadline) and returns only
  // after a running callback of the group has ended, so the caller must not hold what that
  // callback waits for. Inside a callback it waits for neither: the server is told without
  // waiting, its answer is logged when it comes, and the stream is cancelled only then, so the
  // server hears of the unregister before the stream goes; with kMostUnregisters already waiting
  // or under way the server is not told and the stream is cancelled at once (that is logged).
  kiv_status_t unregister_group(kiv_gpu_group_t group_id);
  // Whether the calling thread is the delivery thread of any connection, i.e. inside a callback.
  static bool in_callback();
  // Ends every registration (a waiting one with KIV_ST_CLIENT_ERROR) and joins every thread.
  void close();

 private:
  struct Registration;
  using RegistrationPtr = std::shared_ptr<Registration>;
  // An unregister made in a callback, queued for the unregister thread until it is answered.
  struct Unregister {
    uint64_t serial = 0;  // tells it from the group's others
    kiv_gpu_group_t group_id = 0;
    std::shared_ptr<grpc::ClientContext> stream;  // the group's open stream, ended on the answer
    bool sent = false;  // its call is under way
  };
  // The call that tells the server of an Unregister; the unregister thread's alone.
  struct UnregisterCall;
  using UnregisterCalls = std::vector<std::unique_ptr<UnregisterCall>>;
  struct Delivery {
    RegistrationPtr registration;
    kiv_policy_callback_response_t response;
  };
  // What the connection has learnt of the server's admission protocol.
  enum class Server { kUnknown, kPresumedOld, kAdmits };
  // One kind of log line, written at most once per interval; those held back in between are
  // counted and told with the next one. Guarded by whoever holds it.
  struct LineLimit {
    explicit LineLimit(std::chrono::steady_clock::duration every) : interval(every) {}
    // Whether a line is due now; if so, *before receives how many were held back before it.
    bool due(size_t* before);

    const std::chrono::steady_clock::duration interval;
    size_t held_back = 0;
    std::chrono::steady_clock::time_point last{};
    bool written = false;
  };

  void read(const RegistrationPtr& registration);
  // One RegisterPolicy call read to its end; *accepted tells whether the server accepted it,
  // *notified whether a notification came on it.
  grpc::Status stream(const RegistrationPtr& registration, grpc::ClientContext* context,
                      bool* accepted, bool* notified);
  void accept(const RegistrationPtr& registration, bool admitted);
  void queue(const RegistrationPtr& registration, const ::kiv::RegisterPolicyResponse& message);
  void deliver();
  // Runs the callback; what it throws is logged, and goes no further.
  void run_callback(Delivery* delivery);
  // Queues an unregister made in a callback for the unregister thread, starting it when none
  // runs; the stream, when one is open, is cancelled once the server has answered.
  void unregister_later(kiv_gpu_group_t group_id, std::shared_ptr<grpc::ClientContext> stream);
  // The unregister thread: sends each queued unregister whose group has none before it, and
  // handles the answers as they come.
  void tell_unregisters();
  // Starts the call for the unregister on the queue; false, the failure logged, when it cannot.
  bool send_unregister(const Unregister& unregister, UnregisterCalls* calls);
  // Logs what the answered call did not confirm, and ends its unregister.
  void unregister_answered(std::unique_ptr<UnregisterCall> call);
  // Ends the stream of the unregister with that serial and takes it off the queue.
  void unregister_done(uint64_t serial);
  // Has the unregister thread look at the queue again.
  void wake_unregister_thread();
  // Whether an unregister of the group made in a callback still awaits the server's answer.
  bool unregister_in_flight(kiv_gpu_group_t group_id) const;
  // Whether a reader has ended and waits for its join.
  bool thread_finished() const;
  void end_wait(const RegistrationPtr& registration, kiv_status_t result);
  // No callback of it starts any more, and its group is free to register again.
  void retire(const RegistrationPtr& registration);
  std::thread take_reader(const RegistrationPtr& registration);
  std::vector<std::thread> take_finished_threads();

  ::kiv::KivAPI::Stub* const stub_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // every change of state below or of a registration's
  bool closing_ = false;
  Server server_ = Server::kUnknown;
  std::map<kiv_gpu_group_t, RegistrationPtr> active_;
  std::vector<RegistrationPtr> readers_;  // every registration whose reader is not yet joined
  // The unregisters made in callbacks that await the server's answer, in the order made; room
  // for kMostUnregisters is taken at construction, so queueing one cannot fail.
  std::vector<Unregister> unregisters_;
  uint64_t next_serial_ = 0;
  // The unregister thread's completion queue and the alarm that wakes it there, made with the
  // thread; wake_pending_ tells that the alarm is set and its wake not yet taken in.
  std::unique_ptr<grpc::CompletionQueue> unregister_queue_;
  std::unique_ptr<grpc::Alarm> wake_;  // after the queue, so it goes first
  bool wake_pending_ = false;
  std::thread unregister_thread_;
  LineLimit untold_line_{kLineInterval};       // unregisters the server is not told of
  LineLimit unconfirmed_line_{kLineInterval};  // unregisters the server does not confirm
  std::deque<Delivery> deliveries_;
  RegistrationPtr in_callback_;  // whose callback the delivery thread is running
  std::thread delivery_thread_;
  LineLimit drop_line_{kDropLineInterval};  // notifications dropped for an unknown condition
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_CLIENT_KIVPOLICYREGISTRATIONS_H_
