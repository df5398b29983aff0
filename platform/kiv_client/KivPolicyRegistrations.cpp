#include "KivPolicyRegistrations.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <mutex>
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

}  // namespace

struct KivPolicyRegistrations::Registration {
  Registration(kiv_gpu_group_t group, kiv_policy_register_callback cb)
      : group_id(group), callback(cb) {}

  const kiv_gpu_group_t group_id;
  const kiv_policy_register_callback callback;
  // Under mutex_:
  std::shared_ptr<grpc::ClientContext> context;  // the open call's, cancelled from any thread
  bool waiting = true;              // the registering caller still waits for the outcome
  kiv_status_t result = KIV_ST_OK;  // what it then answers
  bool delivering = true;           // callbacks may still start
  bool withdrawn = false;           // unregistered or closed here: its end is expected
  bool accepted = false;            // admitted, or streamed to by a server that predates admission
  bool finished = false;            // the reader has ended and waits only for its join
  size_t queued = 0;                // its notifications in deliveries_
  std::thread reader;               // joined by whoever takes it out of readers_
};

constexpr std::chrono::milliseconds KivPolicyRegistrations::kAdmissionWait;
constexpr size_t KivPolicyRegistrations::kQueueBound;
constexpr std::chrono::milliseconds KivPolicyRegistrations::kFirstRetry;
constexpr std::chrono::milliseconds KivPolicyRegistrations::kLastRetry;
constexpr std::chrono::seconds KivPolicyRegistrations::kDropLineInterval;

KivPolicyRegistrations::KivPolicyRegistrations(::kiv::KivAPI::Stub* stub) : stub_(stub) {}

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

std::vector<std::thread> KivPolicyRegistrations::take_finished_readers() {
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
  const Server server = server_;
  if (server == Server::kUnknown) server_ = Server::kPresumedOld;
  lock.unlock();
  if (server == Server::kUnknown) {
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
  RegistrationPtr registration;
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
  }
  // The server hears of it before the stream goes, so it ends the registration as asked
  // rather than as a client that vanished.
  ::kiv::UnRegisterPolicyRequest request;
  request.set_group_id(group_id);
  ::kiv::UnRegisterPolicyResponse reply;
  const kiv_status_t status = unary("UnRegisterPolicy", &reply, [&](grpc::ClientContext* context) {
    return stub_->UnRegisterPolicy(context, request, &reply);
  });
  if (status != KIV_ST_OK) {
    KIV_LOG(0, "The server did not confirm the unregister of group "
                   << group_id << " (" << kiv_status_string(status)
                   << "); the registration is ended here all the same.");
  }
  std::shared_ptr<grpc::ClientContext> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = active_.find(group_id);
    if (it != active_.end() && it->second == registration) active_.erase(it);
    context = registration->context;
  }
  if (context) context->TryCancel();
  // A callback waits for no thread of the library: two of them, on two connections, could
  // otherwise wait for each other. The delivery thread joins the reader once it ends.
  if (in_callback()) return KIV_ST_OK;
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
      const auto now = std::chrono::steady_clock::now();
      if (!drop_line_written_ || now - last_drop_line_ >= kDropLineInterval) {
        write_line = true;
        also_dropped = unlogged_drops_;
        unlogged_drops_ = 0;
        last_drop_line_ = now;
        drop_line_written_ = true;
      } else {
        ++unlogged_drops_;
      }
    }
    if (write_line) {
      const std::string since =
          also_dropped == 0 ? std::string()
                            : " " + std::to_string(also_dropped) +
                                  " more were dropped since the last such line.";
      KIV_LOG(0, "A policy notification for group " << message.group_id() << " has condition "
                                                    << type
                                                    << ", which this client does not know; dropped."
                                                    << since);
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
                                            grpc::ClientContext* context, bool* accepted) {
  ::kiv::RegisterPolicyRequest request;
  request.set_group_id(registration->group_id);
  std::unique_ptr<grpc::ClientReader<::kiv::RegisterPolicyResponse>> reader =
      stub_->RegisterPolicy(context, request);
  reader->WaitForInitialMetadata();
  *accepted = admits(*context);
  if (*accepted) accept(registration, true);
  ::kiv::RegisterPolicyResponse message;
  while (reader->Read(&message)) {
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
        std::lock_guard<std::mutex> lock(mutex_);
        if (registration->withdrawn) break;
        registration->context = context;
      }
      bool accepted = false;
      const grpc::Status status = stream(registration, context.get(), &accepted);
      if (accepted) retry = kFirstRetry;
      bool dropped = false;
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
        if (dropped) registration->delivering = false;
      }
      if (dropped) {
        KIV_LOG(0, "The policy registration of group " << group << " ended after its wait: "
                                                      << describe(status)
                                                      << "; dropped, the group may register again.");
        break;
      }
      if (accepted) {
        KIV_LOG(0, "The policy stream of group " << group << " ended: " << describe(status)
                                                << "; it is opened again.");
      } else {
        KIV_LOG(1, "Opening the policy stream of group "
                       << group << " again failed: " << describe(status) << "; next try in "
                       << retry.count() << " ms.");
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
  auto finished = [this] {
    return std::any_of(readers_.begin(), readers_.end(),
                       [](const RegistrationPtr& r) { return r->finished; });
  };
  while (true) {
    changed_.wait(lock, [&] { return closing_ || !deliveries_.empty() || finished(); });
    std::vector<std::thread> ended = take_finished_readers();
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
    delivery.registration->callback(&delivery.response);
    lock.lock();
    in_callback_.reset();
    changed_.notify_all();
  }
}

void KivPolicyRegistrations::close() {
  std::vector<std::shared_ptr<grpc::ClientContext>> contexts;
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
    deliveries_.clear();
    if (delivery_thread_.joinable()) threads.push_back(std::move(delivery_thread_));
    changed_.notify_all();
  }
  for (const auto& context : contexts) context->TryCancel();
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace kiv
}  // namespace jov
