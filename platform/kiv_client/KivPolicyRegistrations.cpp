#include "KivPolicyRegistrations.h"

#include <cxxabi.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <exception>
#include <sstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "KivClientCall.h"
#include "KivServerText.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

namespace {

// The version of kiv_policy_callback_response_t that this client fills.
constexpr uint32_t kCallbackVersion = 1;

// The delivery threads of every connection: they run only callbacks. Kept as a list of ids
// rather than in thread-local storage, since this library is loaded at run time and such storage
// is then allocated per thread behind the program's back, where the leak checker misreads it at
// exit. A leaf lock: nothing is called while it is held.
std::mutex g_delivery_mutex;
std::vector<std::thread::id> g_delivery_threads;

// Marks the calling thread as a delivery thread for as long as it lives.
class DeliveryThreadMark {
 public:
  DeliveryThreadMark() {
    std::lock_guard<std::mutex> lock(g_delivery_mutex);
    g_delivery_threads.push_back(std::this_thread::get_id());
  }
  ~DeliveryThreadMark() {
    std::lock_guard<std::mutex> lock(g_delivery_mutex);
    g_delivery_threads.erase(std::find(g_delivery_threads.begin(), g_delivery_threads.end(),
                                       std::this_thread::get_id()));
  }
  DeliveryThreadMark(const DeliveryThreadMark&) = delete;
  DeliveryThreadMark& operator=(const DeliveryThreadMark&) = delete;
};

kiv_status_t rejection_status(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::NOT_FOUND: return KIV_ST_GROUP_NOT_FOUND;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return KIV_ST_MAX_LIMIT;
    case grpc::StatusCode::UNIMPLEMENTED: return KIV_ST_NOT_SUPPORTED;
    default: return KIV_ST_CLIENT_ERROR;
  }
}

bool admits(const grpc::ClientContext& context) {
  const auto& metadata = context.GetServerInitialMetadata();
  auto it = metadata.find(kKivPolicyAdmissionKey);
  return it != metadata.end() && it->second == "1";
}

// A stream's end as the log shows it: the server's message, fit for one line, and the code.
std::string describe(const grpc::Status& status) {
  std::ostringstream text;
  text << printable(status.error_message()) << " (code " << static_cast<int>(status.error_code())
       << ")";
  return text.str();
}

// What a rate-limited line adds about the lines held back before it: what `more` says of them.
std::string since_last_line(size_t held_back, const char* more) {
  if (held_back == 0) return std::string();
  return " " + std::to_string(held_back) + " more " + more + " since the last such line.";
}

// How a thrown exception shows in the log, after "threw".
std::string describe(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    return std::string(": ") + error.what();
  } catch (...) {
  }
  return " an exception of no standard type";
}

// `more` tells of the lines held back before this one.
void log_unconfirmed_unregister(kiv_gpu_group_t group_id, kiv_status_t status,
                                const std::string& more = std::string()) {
  if (status == KIV_ST_OK) return;
  KIV_LOG(0, "The server did not confirm the unregister of group "
                 << group_id << " (" << kiv_status_string(status)
                 << "); the registration is ended here all the same." << more);
}

}  // namespace

struct KivPolicyRegistrations::Registration {
  Registration(kiv_gpu_group_t group, kiv_policy_register_callback cb)
      : group_id(group), callback(cb) {}

  const kiv_gpu_group_t group_id;
  const kiv_policy_register_callback callback;
  // Under mutex_:
  LineLimit ended_line{kLineInterval};    // an accepted stream ended and is opened again
  LineLimit refused_line{kLineInterval};  // opening the stream again failed
  LineLimit threw_line{kLineInterval};    // the callback threw
  std::shared_ptr<grpc::ClientContext> context;  // the open call's, cancelled from any thread
  bool waiting = true;              // the registering caller still waits for the outcome
  kiv_status_t result = KIV_ST_OK;  // what it then answers
  bool delivering = true;           // callbacks may still start
  bool withdrawn = false;           // unregistered or closed here: its end is expected
  bool accepted = false;            // admitted, or streamed to by a server that predates admission
  bool finished = false;            // the reader has ended and waits only for its join
  // Its first stream waited for the answer to an unregister of the group.
  bool waited_for_unregister = false;
  size_t queued = 0;                // its notifications in deliveries_
  std::thread reader;               // joined by whoever takes it out of readers_
};

struct KivPolicyRegistrations::UnregisterCall {
  uint64_t serial = 0;  // of its Unregister
  kiv_gpu_group_t group_id = 0;
  grpc::ClientContext context;
  ::kiv::UnRegisterPolicyRequest request;
  ::kiv::UnRegisterPolicyResponse reply;
  grpc::Status status;
  // Lives in the call's memory, which the context frees: it goes first.
  std::unique_ptr<grpc::ClientAsyncResponseReader<::kiv::UnRegisterPolicyResponse>> reader;
};

constexpr std::chrono::milliseconds KivPolicyRegistrations::kAdmissionWait;
constexpr size_t KivPolicyRegistrations::kQueueBound;
constexpr std::chrono::milliseconds KivPolicyRegistrations::kFirstRetry;
constexpr std::chrono::milliseconds KivPolicyRegistrations::kLastRetry;
constexpr std::chrono::milliseconds KivPolicyRegistrations::kSteadyStream;
constexpr std::chrono::seconds KivPolicyRegistrations::kDropLineInterval;
constexpr std::chrono::seconds KivPolicyRegistrations::kLineInterval;
constexpr size_t KivPolicyRegistrations::kMostUnregisters;

bool KivPolicyRegistrations::LineLimit::due(size_t* before) {
  const auto now = std::chrono::steady_clock::now();
  if (written && now - last < interval) {
    ++held_back;
    return false;
  }
  *before = held_back;
  held_back = 0;
  last = now;
  written = true;
  return true;
}

KivPolicyRegistrations::KivPolicyRegistrations(::kiv::KivAPI::Stub* stub) : stub_(stub) {
  unregisters_.reserve(kMostUnregisters);
}

KivPolicyRegistrations::~KivPolicyRegistrations() { close(); }

bool KivPolicyRegistrations::in_callback() {
  std::lock_guard<std::mutex> lock(g_delivery_mutex);
  return std::find(g_delivery_threads.begin(), g_delivery_threads.end(),
                   std::this_thread::get_id()) != g_delivery_threads.end();
}

void KivPolicyRegistrations::end_wait(const RegistrationPtr& registration, kiv_status_t result) {
  if (!registration->waiting) return;
  registration->waiting = false;
  registration->result = result;
  changed_.notify_all();
}

void KivPolicyRegistrations::retire(const RegistrationPtr& registration) {
  registration->delivering = false;
  auto it = active_.find(registration->group_id);
  if (it != active_.end() && it->second == registration) active_.erase(it);
}

std::thread KivPolicyRegistrations::take_reader(const RegistrationPtr& registration) {
  auto it = std::find(readers_.begin(), readers_.end(), registration);
  if (it == readers_.end()) return std::thread();
  readers_.erase(it);
  return std::move(registration->reader);
}

bool KivPolicyRegistrations::thread_finished() const {
  return std::any_of(readers_.begin(), readers_.end(),
                     [](const RegistrationPtr& r) { return r->finished; });
}

bool KivPolicyRegistrations::unregister_in_flight(kiv_gpu_group_t group_id) const {
  return std::any_of(unregisters_.begin(), unregisters_.end(),
                     [group_id](const Unregister& u) { return u.group_id == group_id; });
}

std::vector<std::thread> KivPolicyRegistrations::take_finished_threads() {
  std::vector<std::thread> threads;
  auto finished = std::stable_partition(readers_.begin(), readers_.end(),
                                        [](const RegistrationPtr& r) { return !r->finished; });
  for (auto it = finished; it != readers_.end(); ++it) threads.push_back(std::move((*it)->reader));
  readers_.erase(finished, readers_.end());
  return threads;
}

kiv_status_t KivPolicyRegistrations::register_group(kiv_gpu_group_t group_id,
                                                    kiv_policy_register_callback callback) {
  if (callback == nullptr) return KIV_ST_BAD_PARAMETER;
  std::unique_lock<std::mutex> lock(mutex_);
  if (closing_) return KIV_ST_CLIENT_ERROR;
  if (active_.count(group_id) != 0) return KIV_ST_CONFLICT;
  if (!delivery_thread_.joinable()) delivery_thread_ = std::thread([this] { deliver(); });
  auto registration = std::make_shared<Registration>(group_id, callback);
  active_[group_id] = registration;
  try {
    registration->reader = std::thread([this, registration] { read(registration); });
    readers_.push_back(registration);
  } catch (...) {
    active_.erase(group_id);
    throw;
  }
  if (server_ == Server::kPresumedOld) {
    registration->waiting = false;
    return KIV_ST_OK;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAdmissionWait;
  changed_.wait_until(lock, deadline, [&] { return !registration->waiting; });
  if (!registration->waiting) return registration->result;
  registration->waiting = false;
  // Time spent waiting for the answer to the group's unregister says nothing of the server's
  // admission.
  const bool waited_for_unregister = registration->waited_for_unregister;
  const Server server = server_;
  if (server == Server::kUnknown && !waited_for_unregister) server_ = Server::kPresumedOld;
  lock.unlock();
  if (waited_for_unregister) {
    KIV_LOG(1, "No answer to the policy registration of group "
                   << group_id << " within " << kAdmissionWait.count()
                   << " ms, part of which went to the server's answer to the group's unregister;"
                      " the registration stays open for its answer.");
  } else if (server == Server::kUnknown) {
    KIV_LOG(1, "No admission for the policy registration of group "
                   << group_id << " within " << kAdmissionWait.count()
                   << " ms; the server is presumed to predate admission.");
  } else if (server == Server::kAdmits) {
    KIV_LOG(1, "No answer to the policy registration of group "
                   << group_id << " within " << kAdmissionWait.count()
                   << " ms from a server that admits; the registration stays open for its answer.");
  }
  return KIV_ST_OK;
}

kiv_status_t KivPolicyRegistrations::unregister_group(kiv_gpu_group_t group_id) {
  // A callback holds the delivery thread, and with it every group's notifications, for as long
  // as it runs: it waits for no server.
  const bool from_callback = in_callback();
  RegistrationPtr registration;
  std::shared_ptr<grpc::ClientContext> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = active_.find(group_id);
    if (it == active_.end()) return KIV_ST_NOT_FOUND;
    registration = it->second;
    registration->withdrawn = true;
    registration->delivering = false;
    end_wait(registration, KIV_ST_OK);
    // A reader pausing before it opens the stream again, or waiting for room in the queue.
    changed_.notify_all();
    if (from_callback) {
      active_.erase(it);
      stream = registration->context;
    }
  }
  // The server hears of it before the stream goes, so it ends the registration as asked
  // rather than as a client that vanished.
  if (from_callback) {
    unregister_later(group_id, std::move(stream));
    return KIV_ST_OK;
  }
  ::kiv::UnRegisterPolicyRequest request;
  request.set_group_id(group_id);
  ::kiv::UnRegisterPolicyResponse reply;
  log_unconfirmed_unregister(
      group_id, unary("UnRegisterPolicy", &reply, [&](grpc::ClientContext* context) {
        return stub_->UnRegisterPolicy(context, request, &reply);
      }));
  std::shared_ptr<grpc::ClientContext> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = active_.find(group_id);
    if (it != active_.end() && it->second == registration) active_.erase(it);
    context = registration->context;
  }
  if (context) context->TryCancel();
  std::thread reader;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The delivery thread may have taken up one of the group's notifications just before
    // delivering was cleared; its callback must not start or run once this returns.
    changed_.wait(lock, [&] { return in_callback_ != registration; });
    reader = take_reader(registration);
  }
  if (reader.joinable()) reader.join();
  return KIV_ST_OK;
}

void KivPolicyRegistrations::unregister_later(kiv_gpu_group_t group_id,
                                              std::shared_ptr<grpc::ClientContext> stream) {
  bool queued = false;
  bool wake = false;
  bool write_line = false;
  size_t held_back = 0;
  std::exception_ptr no_thread;  // copied without allocating, so taken under the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // close() cancels every stream it finds; it would miss this call.
    if (!closing_ && unregisters_.size() < kMostUnregisters) {
      if (!unregister_thread_.joinable()) {
        try {
          if (!unregister_queue_) unregister_queue_.reset(new grpc::CompletionQueue());
          if (!wake_) wake_.reset(new grpc::Alarm());
          unregister_thread_ = std::thread([this] { tell_unregisters(); });
        } catch (...) {
          no_thread = std::current_exception();
        }
      }
      if (!no_thread) {
        unregisters_.push_back(Unregister{next_serial_++, group_id, stream, false});  // cannot throw
        changed_.notify_all();
        queued = true;
        wake = !wake_pending_;
        wake_pending_ = true;
      }
    } else if (!closing_) {
      write_line = untold_line_.due(&held_back);
    }
  }
  if (wake) wake_unregister_thread();
  if (queued) return;
  // The stream's end withdraws the registration on the server as well.
  if (stream) stream->TryCancel();
  if (no_thread) {
    KIV_LOG(0, "Cannot tell the server of the unregister of group "
                   << group_id << ": its thread cannot start, having thrown"
                   << describe(no_thread) << "; its stream is ended instead.");
  } else if (write_line) {
    KIV_LOG(0, "The server is not told of the unregister of group "
                   << group_id << ": " << kMostUnregisters
                   << " unregisters await its answer; its stream is ended instead."
                   << since_last_line(held_back, "were not told"));
  }
}

void KivPolicyRegistrations::wake_unregister_thread() {
  // Only whoever set wake_pending_ gets here, and the thread keeps the queue open until it has
  // taken in this wake, so the alarm is neither set twice nor set on a queue shut down.
  wake_->Set(unregister_queue_.get(), std::chrono::system_clock::now(), &wake_);
}

void KivPolicyRegistrations::tell_unregisters() {
  // Set before this thread started and kept to the end.
  grpc::CompletionQueue* const queue = unregister_queue_.get();
  void* const wake_tag = &wake_;
  UnregisterCalls calls;
  std::vector<Unregister> due;
  // Neither grows past the queue's room, so neither allocates below.
  calls.reserve(kMostUnregisters);
  due.reserve(kMostUnregisters);
  while (true) {
    due.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) break;
      for (auto it = unregisters_.begin(); it != unregisters_.end(); ++it) {
        // A group's unregisters go out one after another, in the order made.
        const kiv_gpu_group_t group = it->group_id;
        if (it->sent || std::any_of(unregisters_.begin(), it, [group](const Unregister& u) {
              return u.group_id == group;
            })) {
          continue;
        }
        it->sent = true;
        due.push_back(*it);
      }
    }
    for (const Unregister& unregister : due) {
      if (!send_unregister(unregister, &calls)) unregister_done(unregister.serial);
    }
    void* tag = nullptr;
    bool ok = false;
    if (!queue->Next(&tag, &ok)) break;  // not before it is shut down below
    if (tag == wake_tag) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_pending_ = false;
      continue;
    }
    auto it = std::find_if(calls.begin(), calls.end(),
                           [tag](const std::unique_ptr<UnregisterCall>& call) {
                             return call.get() == tag;
                           });
    if (it == calls.end()) continue;
    std::unique_ptr<UnregisterCall> call = std::move(*it);
    calls.erase(it);
    unregister_answered(std::move(call));
  }
  // Closing: the calls under way are cancelled and their ends, like the last wake, taken in
  // before the queue is shut down; what they answered has nothing to tell any more.
  for (const auto& call : calls) call->context.TryCancel();
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (calls.empty() && !wake_pending_) break;
    }
    void* tag = nullptr;
    bool ok = false;
    if (!queue->Next(&tag, &ok)) break;
    if (tag == wake_tag) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_pending_ = false;
      continue;
    }
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [tag](const std::unique_ptr<UnregisterCall>& call) {
                                 return call.get() == tag;
                               }),
                calls.end());
  }
  queue->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) {
  }
}

bool KivPolicyRegistrations::send_unregister(const Unregister& unregister,
                                             UnregisterCalls* calls) {
  // Nothing may leave this thread: a call that cannot start is logged like one the server
  // refused.
  try {
    std::unique_ptr<UnregisterCall> call(new UnregisterCall());
    call->serial = unregister.serial;
    call->group_id = unregister.group_id;
    // Its deadline runs from now, when it is sent, however long it waited behind the group's
    // unregisters before it.
    prepare_unary(&call->context);
    call->request.set_group_id(unregister.group_id);
    call->reader = stub_->PrepareAsyncUnRegisterPolicy(&call->context, call->request,
                                                       unregister_queue_.get());
    UnregisterCall* const started = call.get();
    calls->push_back(std::move(call));  // within the room reserved: cannot throw
    started->reader->StartCall();
    started->reader->Finish(&started->reply, &started->status, started);
  } catch (const std::exception& error) {
    KIV_LOG(0, "Telling the server of the unregister of group "
                   << unregister.group_id << " failed: " << error.what()
                   << "; its stream is ended all the same.");
    return false;
  }
  return true;
}

void KivPolicyRegistrations::unregister_answered(std::unique_ptr<UnregisterCall> call) {
  try {
    std::string failure;
    const kiv_status_t result =
        unary_outcome("UnRegisterPolicy", call->status, call->context, call->reply, &failure);
    bool write_lines = false;
    size_t held_back = 0;
    if (result != KIV_ST_OK) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Once closing, an answer has nothing to tell.
      write_lines = !closing_ && unconfirmed_line_.due(&held_back);
    }
    if (write_lines) {
      if (!failure.empty()) KIV_LOG(1, failure);
      log_unconfirmed_unregister(call->group_id, result,
                                 since_last_line(held_back, "were not confirmed"));
    }
  } catch (const std::exception& error) {
    KIV_LOG(0, "Telling the server of the unregister of group "
                   << call->group_id << " failed: " << error.what()
                   << "; its stream is ended all the same.");
  }
  unregister_done(call->serial);
}

void KivPolicyRegistrations::unregister_done(uint64_t serial) {
  std::shared_ptr<grpc::ClientContext> stream;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Unregister& unregister : unregisters_) {
      if (unregister.serial == serial) stream = unregister.stream;
    }
  }
  // Ended before the group's next stream may open.
  if (stream) stream->TryCancel();
  std::lock_guard<std::mutex> lock(mutex_);
  unregisters_.erase(std::remove_if(unregisters_.begin(), unregisters_.end(),
                                    [serial](const Unregister& u) { return u.serial == serial; }),
                     unregisters_.end());
  changed_.notify_all();
}

void KivPolicyRegistrations::accept(const RegistrationPtr& registration, bool admitted) {
  if (admitted) {
    bool presumption_ended = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      presumption_ended = server_ == Server::kPresumedOld;
      server_ = Server::kAdmits;
    }
    // Written before the registering caller hears of the admission, so that whoever sees the
    // registration succeed finds the line.
    if (presumption_ended) {
      KIV_LOG(1, "The server admitted the policy registration of group "
                     << registration->group_id
                     << ": it is no longer presumed to predate admission.");
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  registration->accepted = true;
  end_wait(registration, KIV_ST_OK);
  // Only a server that predates admission streams without admitting first.
  if (!admitted && server_ == Server::kUnknown) server_ = Server::kPresumedOld;
}

void KivPolicyRegistrations::queue(const RegistrationPtr& registration,
                                   const ::kiv::RegisterPolicyResponse& message) {
  const int type = message.condition().type();
  if (type < KIV_POLICY_COND_FIRST || type > KIV_POLICY_COND_LAST) {
    bool write_line = false;
    size_t also_dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      write_line = drop_line_.due(&also_dropped);
    }
    if (write_line) {
      KIV_LOG(0, "A policy notification for group "
                     << message.group_id() << " has condition " << type
                     << ", which this client does not know; dropped."
                     << since_last_line(also_dropped, "were dropped"));
    }
    return;
  }
  Delivery delivery{registration, {}};
  kiv_policy_callback_response_t& response = delivery.response;
  response.version = kCallbackVersion;
  response.condition.type = static_cast<kiv_policy_condition_type_t>(type);
  response.condition.value = message.condition().value();
  response.group_id = message.group_id();
  response.value = static_cast<int64_t>(message.value());
  response.gpu_index = message.gpu_index();
  response.reset_triggered = false;
  std::unique_lock<std::mutex> lock(mutex_);
  // A full queue stops the reading, and with it the server.
  changed_.wait(lock, [&] { return registration->queued < kQueueBound || !registration->delivering; });
  if (!registration->delivering) return;
  ++registration->queued;
  deliveries_.push_back(std::move(delivery));
  changed_.notify_all();
}

grpc::Status KivPolicyRegistrations::stream(const RegistrationPtr& registration,
                                            grpc::ClientContext* context, bool* accepted,
                                            bool* notified) {
  ::kiv::RegisterPolicyRequest request;
  request.set_group_id(registration->group_id);
  std::unique_ptr<grpc::ClientReader<::kiv::RegisterPolicyResponse>> reader =
      stub_->RegisterPolicy(context, request);
  reader->WaitForInitialMetadata();
  *accepted = admits(*context);
  if (*accepted) accept(registration, true);
  ::kiv::RegisterPolicyResponse message;
  while (reader->Read(&message)) {
    *notified = true;
    if (!*accepted) {
      *accepted = true;
      accept(registration, false);
    }
    queue(registration, message);
  }
  return reader->Finish();
}

void KivPolicyRegistrations::read(const RegistrationPtr& registration) {
  const kiv_gpu_group_t group = registration->group_id;
  std::chrono::milliseconds retry = kFirstRetry;
  try {
    for (bool reopening = false;; reopening = true) {
      auto context = std::make_shared<grpc::ClientContext>();
      // A stream opened again waits for the channel to reconnect instead of failing at once.
      context->set_wait_for_ready(reopening);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // A server that ends the group's stream of the moment on an unregister must see the
        // unregister before this stream; the unregister's deadline bounds the wait.
        if (!reopening && unregister_in_flight(group)) registration->waited_for_unregister = true;
        changed_.wait(lock, [&] {
          return registration->withdrawn || closing_ || !unregister_in_flight(group);
        });
        if (registration->withdrawn || closing_) break;
        registration->context = context;
      }
      const auto opened = std::chrono::steady_clock::now();
      bool accepted = false;
      bool notified = false;
      const grpc::Status status = stream(registration, context.get(), &accepted, &notified);
      // Only a stream that the server kept open, or that brought something, shows it up again:
      // one that ends as soon as it is accepted (a server that fails right behind its admission)
      // is opened again after ever longer pauses.
      if (notified || std::chrono::steady_clock::now() - opened >= kSteadyStream) {
        retry = kFirstRetry;
      }
      bool dropped = false;
      bool write_line = false;
      size_t held_back = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        registration->context.reset();
        if (registration->withdrawn || closing_) break;
        if (registration->waiting) {
          // Retired in the same hold of the lock, so the caller that hears of the rejection
          // finds the group free.
          end_wait(registration, status.ok() ? KIV_ST_CLIENT_ERROR : rejection_status(status));
          retire(registration);
          break;
        }
        // Its group stays taken until the line below is written: whoever registers the group
        // again finds the drop reported.
        dropped = !registration->accepted;
        if (dropped) {
          registration->delivering = false;
        } else {
          write_line = (accepted ? registration->ended_line : registration->refused_line)
                           .due(&held_back);
        }
      }
      if (dropped) {
        KIV_LOG(0, "The policy registration of group " << group << " ended after its wait: "
                                                      << describe(status)
                                                      << "; dropped, the group may register again.");
        break;
      }
      if (write_line && accepted) {
        KIV_LOG(0, "The policy stream of group "
                       << group << " ended: " << describe(status) << "; it is opened again."
                       << since_last_line(held_back, "of its streams ended"));
      } else if (write_line) {
        KIV_LOG(1, "Opening the policy stream of group "
                       << group << " again failed: " << describe(status) << "; next try in "
                       << retry.count() << " ms." << since_last_line(held_back, "tries failed"));
      }
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, retry, [&] { return registration->withdrawn || closing_; });
      retry = std::min(retry * 2, kLastRetry);
    }
  } catch (const std::exception& error) {
    KIV_LOG(0, "The policy stream of group " << group << " failed: " << error.what()
                                            << "; the registration ends.");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  end_wait(registration, KIV_ST_CLIENT_ERROR);
  retire(registration);
  registration->context.reset();
  registration->finished = true;
  changed_.notify_all();
}

void KivPolicyRegistrations::deliver() {
  const DeliveryThreadMark mark;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return closing_ || !deliveries_.empty() || thread_finished(); });
    std::vector<std::thread> ended = take_finished_threads();
    if (!ended.empty()) {
      lock.unlock();
      for (std::thread& thread : ended) thread.join();
      lock.lock();
      continue;
    }
    if (closing_) return;
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    --delivery.registration->queued;
    changed_.notify_all();
    if (!delivery.registration->delivering) continue;
    in_callback_ = delivery.registration;
    lock.unlock();
    run_callback(&delivery);
    lock.lock();
    in_callback_.reset();
    changed_.notify_all();
  }
}

void KivPolicyRegistrations::run_callback(Delivery* delivery) {
  const RegistrationPtr& registration = delivery->registration;
  std::exception_ptr thrown;
  try {
    registration->callback(&delivery->response);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being cancelled: that must go on
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown) return;
  bool write_line = false;
  size_t held_back = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write_line = registration->threw_line.due(&held_back);
  }
  if (write_line) {
    KIV_LOG(0, "The policy callback of group " << registration->group_id << " threw"
                                              << describe(thrown) << "; delivery goes on."
                                              << since_last_line(held_back, "were thrown"));
  }
}

void KivPolicyRegistrations::close() {
  std::vector<std::shared_ptr<grpc::ClientContext>> contexts;
  bool wake = false;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (auto& entry : active_) end_wait(entry.second, KIV_ST_CLIENT_ERROR);
    active_.clear();
    for (const RegistrationPtr& registration : readers_) {
      registration->withdrawn = true;
      registration->delivering = false;
      if (registration->context) contexts.push_back(registration->context);
      threads.push_back(std::move(registration->reader));
    }
    readers_.clear();
    if (unregister_thread_.joinable()) {
      // It cancels its calls under way once it sees closing_.
      threads.push_back(std::move(unregister_thread_));
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    deliveries_.clear();
    if (delivery_thread_.joinable()) threads.push_back(std::move(delivery_thread_));
    changed_.notify_all();
  }
  if (wake) wake_unregister_thread();
  for (const auto& context : contexts) context->TryCancel();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  // The streams of the unregisters still queued were cancelled above with every reader's.
  std::lock_guard<std::mutex> lock(mutex_);
  unregisters_.clear();
}

}  // namespace kiv
}  // namespace jov
