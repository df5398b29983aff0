#include "KivPolicyRegistrations.h"

#include <grpcpp/grpcpp.h>

#include <string>
#include <utility>

#include "KivClientCall.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

namespace {

// The version of kiv_policy_callback_response_t that this client fills.
constexpr uint32_t kCallbackVersion = 1;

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

}  // namespace

struct KivPolicyRegistrations::Registration {
  Registration(kiv_gpu_group_t group, kiv_policy_register_callback cb)
      : group_id(group), callback(cb) {}

  const kiv_gpu_group_t group_id;
  const kiv_policy_register_callback callback;
  grpc::ClientContext context;  // cancelled from any thread; the reader owns the call
  // Under mutex_:
  bool waiting = true;              // the registering caller still waits for the outcome
  kiv_status_t result = KIV_ST_OK;  // what it then answers
  bool delivering = true;           // callbacks may still start
  bool withdrawn = false;           // unregistered or closed here: its end is expected
  std::thread reader;               // joined by whoever moves it out first
};

constexpr std::chrono::milliseconds KivPolicyRegistrations::kAdmissionWait;

KivPolicyRegistrations::KivPolicyRegistrations(::kiv::KivAPI::Stub* stub) : stub_(stub) {}

KivPolicyRegistrations::~KivPolicyRegistrations() { close(); }

void KivPolicyRegistrations::end_wait(const RegistrationPtr& registration, kiv_status_t result) {
  if (!registration->waiting) return;
  registration->waiting = false;
  registration->result = result;
  changed_.notify_all();
}

std::vector<std::thread> KivPolicyRegistrations::take_retired_threads() {
  std::vector<std::thread> threads;
  for (const RegistrationPtr& registration : retired_) {
    if (registration->reader.joinable()) threads.push_back(std::move(registration->reader));
  }
  retired_.clear();
  return threads;
}

kiv_status_t KivPolicyRegistrations::register_group(kiv_gpu_group_t group_id,
                                                    kiv_policy_register_callback callback) {
  if (callback == nullptr) return KIV_ST_BAD_PARAMETER;
  std::unique_lock<std::mutex> lock(mutex_);
  {
    std::vector<std::thread> finished = take_retired_threads();
    lock.unlock();
    for (std::thread& thread : finished) thread.join();
    lock.lock();
  }
  if (closing_) return KIV_ST_CLIENT_ERROR;
  if (active_.count(group_id) != 0) return KIV_ST_CONFLICT;
  auto registration = std::make_shared<Registration>(group_id, callback);
  active_[group_id] = registration;
  if (!delivery_thread_.joinable()) {
    delivery_thread_ = std::thread([this] { deliver(); });
    delivery_id_ = delivery_thread_.get_id();
  }
  registration->reader = std::thread([this, registration] { read(registration); });
  if (presumed_old_) {
    registration->waiting = false;
    return KIV_ST_OK;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAdmissionWait;
  changed_.wait_until(lock, deadline, [&] { return !registration->waiting; });
  if (registration->waiting) {
    registration->waiting = false;
    presumed_old_ = true;
    KIV_LOG(1, "No admission for the policy registration of group "
                   << group_id << " within " << kAdmissionWait.count()
                   << " ms; the server is presumed to predate admission.");
    return KIV_ST_OK;
  }
  const kiv_status_t result = registration->result;
  if (result != KIV_ST_OK && !closing_) {
    std::thread reader = std::move(registration->reader);
    lock.unlock();
    if (reader.joinable()) reader.join();
  }
  return result;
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
  }
  // The server hears of it before the stream goes, so it ends the registration as asked
  // rather than as a client that vanished.
  ::kiv::UnRegisterPolicyRequest request;
  request.set_group_id(group_id);
  ::kiv::UnRegisterPolicyResponse reply;
  const kiv_status_t status = unary("UnRegisterPolicy", &reply, [&](grpc::ClientContext* context) {
    return stub_->UnRegisterPolicy(context, request, &reply);
  });
  registration->context.TryCancel();
  std::thread reader;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    reader = std::move(registration->reader);
    auto it = active_.find(group_id);
    if (it != active_.end() && it->second == registration) active_.erase(it);
    // The delivery thread may have taken up one of the group's notifications just before
    // delivering was cleared; its callback must not start or run once this returns.
    if (delivery_id_ != std::this_thread::get_id()) {
      changed_.wait(lock, [&] { return in_callback_ != registration; });
    }
  }
  if (reader.joinable()) reader.join();
  return status;
}

void KivPolicyRegistrations::queue(const RegistrationPtr& registration,
                                   const ::kiv::RegisterPolicyResponse& message) {
  if (!registration->delivering) return;
  const int type = message.condition().type();
  if (type < KIV_POLICY_COND_FIRST || type > KIV_POLICY_COND_LAST) {
    KIV_LOG(0, "A policy notification for group " << message.group_id() << " has condition "
                                                  << type
                                                  << ", which this client does not know; dropped.");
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
  deliveries_.push_back(std::move(delivery));
  changed_.notify_all();
}

void KivPolicyRegistrations::read(const RegistrationPtr& registration) {
  ::kiv::RegisterPolicyRequest request;
  request.set_group_id(registration->group_id);
  std::unique_ptr<grpc::ClientReader<::kiv::RegisterPolicyResponse>> reader =
      stub_->RegisterPolicy(&registration->context, request);
  reader->WaitForInitialMetadata();
  const bool admitted = admits(registration->context);
  if (admitted) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_wait(registration, KIV_ST_OK);
    if (presumed_old_) {
      presumed_old_ = false;
      KIV_LOG(1, "The server admitted the policy registration of group "
                     << registration->group_id << ": it is no longer presumed to predate admission.");
    }
  }
  ::kiv::RegisterPolicyResponse message;
  bool first = true;
  while (reader->Read(&message)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first && !admitted) {
      // Only a server that predates admission streams without admitting first.
      presumed_old_ = true;
      end_wait(registration, KIV_ST_OK);
    }
    first = false;
    queue(registration, message);
  }
  const grpc::Status status = reader->Finish();
  std::lock_guard<std::mutex> lock(mutex_);
  if (registration->waiting) {
    end_wait(registration, status.ok() ? KIV_ST_CLIENT_ERROR : rejection_status(status));
  } else if (!registration->withdrawn && !status.ok()) {
    KIV_LOG(0, "The policy registration of group "
                   << registration->group_id << " ended after its wait: "
                   << status.error_message() << " (code " << static_cast<int>(status.error_code())
                   << "); dropped, the group may register again.");
  }
  registration->delivering = false;
  auto it = active_.find(registration->group_id);
  if (it != active_.end() && it->second == registration) active_.erase(it);
  retired_.push_back(registration);
  changed_.notify_all();
}

void KivPolicyRegistrations::deliver() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return closing_ || !deliveries_.empty(); });
    if (closing_) return;
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    if (!delivery.registration->delivering) continue;
    in_callback_ = delivery.registration;
    lock.unlock();
    delivery.registration->callback(&delivery.response);
    lock.lock();
    in_callback_.reset();
    changed_.notify_all();
  }
}

bool KivPolicyRegistrations::on_delivery_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivery_thread_.joinable() && delivery_thread_.get_id() == std::this_thread::get_id();
}

void KivPolicyRegistrations::close() {
  std::vector<RegistrationPtr> registrations;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (auto& entry : active_) {
      RegistrationPtr& registration = entry.second;
      registration->withdrawn = true;
      registration->delivering = false;
      end_wait(registration, KIV_ST_CLIENT_ERROR);
      registrations.push_back(registration);
    }
    active_.clear();
    deliveries_.clear();
    changed_.notify_all();
  }
  for (const RegistrationPtr& registration : registrations) registration->context.TryCancel();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const RegistrationPtr& registration : registrations) {
      if (registration->reader.joinable()) threads.push_back(std::move(registration->reader));
    }
    for (std::thread& thread : take_retired_threads()) threads.push_back(std::move(thread));
    if (delivery_thread_.joinable()) threads.push_back(std::move(delivery_thread_));
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace kiv
}  // namespace jov
