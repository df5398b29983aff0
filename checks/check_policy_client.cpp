// The client library's policy registration held to the admission protocol: a scripted fake
// server answers each GPU group's RegisterPolicy as its plan says (admit, reject, stay silent,
// predate admission, or answer late), and the cases time how long a registration waits and
// check what it answers, what reaches the callbacks and how unregister and disconnect end a
// waiting registration. Further cases hold the library to what a program watching several hosts
// meets: callbacks of two connections acting on each other, streams that break or a server that
// restarts, a server that streams faster than a callback takes, threads that cannot start, a
// server whose unregister fails, hostile server text, and readers that end on their own.
// KIV_TEST_STRESS repeats the disconnect case 20 times.
#include <dirent.h>
#include <dlfcn.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv.grpc.pb.h"
#include "kiv/kiv.h"
#include "kiv_lib/kiv_common.h"

namespace {

// Threads that std::thread started, as the client library starts its readers and its delivery
// threads (gRPC starts its own otherwise): those that have ended but wait for a join, and how many
// have ended in all. Guarded by g_thread_mutex.
std::mutex g_thread_mutex;
std::set<pthread_t> g_unjoined;
int g_threads_ended = 0;
// When above 0, the std::thread start that brings it down to 0 fails as if the system had no
// room for another thread.
std::atomic<int> g_thread_starts_until_failure{0};

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

void* tracked_start(void* argument) {
  const ThreadStart start = *static_cast<ThreadStart*>(argument);
  delete static_cast<ThreadStart*>(argument);
  void* result = start.routine(start.arg);
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  g_unjoined.insert(pthread_self());
  ++g_threads_ended;
  return result;
}

bool started_by_std_thread(void* (*routine)(void*)) {
  Dl_info info;
  return dladdr(reinterpret_cast<void*>(routine), &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

}  // namespace

// Replace the runtime's thread creation and join for the whole program, so that a case can make
// a chosen std::thread start fail and can see which ended threads still wait for their join;
// each goes on to the next definition in line.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start_routine)(void*), void* arg) noexcept {
  using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const create_fn next_create =
      reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (next_create == nullptr) return ENOSYS;
  if (!started_by_std_thread(start_routine)) return next_create(thread, attr, start_routine, arg);
  int left = g_thread_starts_until_failure.load();
  while (left > 0 && !g_thread_starts_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) return EAGAIN;
  auto* start = new ThreadStart{start_routine, arg};
  const int result = next_create(thread, attr, tracked_start, start);
  if (result != 0) delete start;
  return result;
}

extern "C" int pthread_join(pthread_t thread, void** value) {
  using join_fn = int (*)(pthread_t, void**);
  static const join_fn next_join = reinterpret_cast<join_fn>(dlsym(RTLD_NEXT, "pthread_join"));
  if (next_join == nullptr) return ENOSYS;
  const int result = next_join(thread, value);
  if (result == 0) {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    g_unjoined.erase(thread);
  }
  return result;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kSlice = milliseconds(10);
constexpr int kThermal = ::kiv::PolicyCondition_Type_COND_THERMAL;
constexpr int kPaddingField = 1000;  // a field number the schema does not use

enum Answer {
  kAdmit = 0,
  kSilent = 1,
  kOldServer = 2,
  kReject = 3,
  kRejectLater = 4,
  kAdmitLater = 5,
  kAdmitOnUnregister = 6,
  kAdmitThenEnd = 7,  // admit, then end the call at once with the plan's status code
};

struct Plan {
  Answer answer = kAdmit;
  grpc::StatusCode code = grpc::StatusCode::OK;
  int delay = 0;  // milliseconds
  // How many of the first notifications a call streams carry a condition the client does not
  // know.
  int unknown_conditions = 0;
  std::string late_text = "rejected late";  // the message of a kRejectLater
  // Bytes of a field unknown to the schema that each streamed notification carries, so that a
  // few notifications fill what the transport buffers.
  size_t padding = 0;
  // How UnRegisterPolicy fails for the group: with this gRPC code, else with this reply status.
  grpc::StatusCode unregister_code = grpc::StatusCode::OK;
  uint32_t unregister_status = 0;
  // UnRegisterPolicy of the group answers only once release_unregisters() is called.
  bool unregister_held = false;
  // UnRegisterPolicy of the group ends the streams of the group open at that moment, as a server
  // that keeps no mark of the unregister would, after taking this many milliseconds.
  bool unregister_ends_streams = false;
  int unregister_delay = 0;
};

Plan plan_of(Answer answer, grpc::StatusCode code = grpc::StatusCode::OK, int delay = 0) {
  Plan plan;
  plan.answer = answer;
  plan.code = code;
  plan.delay = delay;
  return plan;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class FakePolicyService final : public ::kiv::KivAPI::Service {
 public:
  void plan(uint32_t group, Plan plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    plans_[group] = plan;
  }

  void notify(uint32_t group, int count = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_[group] += count;
    cv_.notify_all();
  }

  bool wait_for_calls(uint32_t group, int count, seconds limit = seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return calls_[group] >= count; });
  }

  // RegisterPolicy calls received for the group.
  int calls(uint32_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[group];
  }

  // Waits up to 30 s until an UnRegisterPolicy of the group has arrived.
  bool wait_for_unregister_call(uint32_t group) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, seconds(30), [&] { return unregister_calls_[group] > 0; });
  }

  // Lets every held UnRegisterPolicy answer.
  void release_unregisters() {
    std::lock_guard<std::mutex> lock(mutex_);
    unregisters_released_ = true;
    cv_.notify_all();
  }

  // Holds UnRegisterPolicy of groups so planned again, after release_unregisters().
  void hold_unregisters() {
    std::lock_guard<std::mutex> lock(mutex_);
    unregisters_released_ = false;
  }

  void allow_again(uint32_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    unregistered_[group] = false;
    admitted_on_unregister_[group] = false;
  }

  // Ends the group's open streams with UNAVAILABLE, as a broken connection would, without the
  // group being unregistered.
  void break_streams(uint32_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++breaks_[group];
    cv_.notify_all();
  }

  // UnRegisterPolicy calls received for the group.
  int unregister_calls(uint32_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    return unregister_calls_[group];
  }

  // Notifications of the group that its streams have written.
  int written(uint32_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_[group];
  }

  // Waits up to 30 s until the group's streams have written `count` notifications.
  bool wait_for_written(uint32_t group, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, seconds(30), [&] { return written_[group] >= count; });
  }

  // What the server saw of the group, in order: R a RegisterPolicy call arriving, U an
  // UnRegisterPolicy call arriving, A its answer going out.
  std::string order(uint32_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_[group];
  }

  // What GetPolicy lists for every group: one thermal policy per action given.
  void policy_actions(std::vector<uint32_t> actions) {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_actions_ = std::move(actions);
  }

  static ::kiv::RegisterPolicyResponse notification(uint32_t group, int condition = kThermal) {
    ::kiv::RegisterPolicyResponse message;
    message.set_status(0);
    message.set_gpu_index(1);
    message.set_group_id(group);
    message.set_value(100);
    message.mutable_condition()->set_type(static_cast<::kiv::PolicyCondition_Type>(condition));
    message.mutable_condition()->set_value(1);
    return message;
  }

  grpc::Status RegisterPolicy(grpc::ServerContext* context,
                              const ::kiv::RegisterPolicyRequest* request,
                              grpc::ServerWriter<::kiv::RegisterPolicyResponse>* writer) override {
    const uint32_t group = request->group_id();
    Plan plan;
    int sent = 0;
    int breaks = 0;
    int unregister_ends = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      plan = plans_[group];
      ++calls_[group];
      order_[group] += 'R';
      sent = notifications_[group];
      breaks = breaks_[group];
      unregister_ends = unregister_ends_[group];
      cv_.notify_all();
    }
    auto ended_by_unregister = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return unregister_ends_[group] != unregister_ends;
    };
    const Clock::time_point start = Clock::now();
    auto cancelled_before_delay = [&] {
      while (seconds_since(start) * 1000 < plan.delay) {
        if (context->IsCancelled()) return true;
        std::this_thread::sleep_for(kSlice);
      }
      return false;
    };
    int unknown = plan.unknown_conditions;
    auto next_notification = [&] {
      const int condition = unknown > 0 ? static_cast<int>(KIV_POLICY_COND_MAX) : kThermal;
      if (unknown > 0) --unknown;
      ::kiv::RegisterPolicyResponse message = notification(group, condition);
      if (plan.padding > 0) {
        message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(
            kPaddingField, std::string(plan.padding, 'p'));
      }
      return message;
    };
    switch (plan.answer) {
      case kAdmit:
        admit(context, writer);
        break;
      case kSilent:
        while (!context->IsCancelled()) std::this_thread::sleep_for(kSlice);
        return grpc::Status::CANCELLED;
      case kOldServer:
        if (!writer->Write(next_notification())) return grpc::Status::OK;
        break;
      case kReject:
        return grpc::Status(plan.code, "rejected");
      case kRejectLater:
        if (cancelled_before_delay()) return grpc::Status::CANCELLED;
        return grpc::Status(plan.code, plan.late_text);
      case kAdmitLater:
        if (cancelled_before_delay()) return grpc::Status::CANCELLED;
        if (ended_by_unregister()) return grpc::Status::OK;
        admit(context, writer);
        break;
      case kAdmitThenEnd:
        admit(context, writer);
        return grpc::Status(plan.code, "ended");
      case kAdmitOnUnregister: {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!context->IsCancelled() && !unregistered_[group]) cv_.wait_for(lock, kSlice);
          if (context->IsCancelled()) return grpc::Status::CANCELLED;
        }
        admit(context, writer);
        std::lock_guard<std::mutex> lock(mutex_);
        admitted_on_unregister_[group] = true;
        cv_.notify_all();
        return grpc::Status::OK;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (context->IsCancelled() || unregistered_[group]) return grpc::Status::OK;
      if (unregister_ends_[group] != unregister_ends) return grpc::Status::OK;
      if (breaks_[group] != breaks) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "broken");
      if (notifications_[group] > sent) {
        lock.unlock();
        const bool written = writer->Write(next_notification());
        lock.lock();
        ++sent;
        if (!written) return grpc::Status::OK;
        ++written_[group];
        cv_.notify_all();
      } else {
        cv_.wait_for(lock, kSlice);
      }
    }
  }

  grpc::Status UnRegisterPolicy(grpc::ServerContext* context,
                                const ::kiv::UnRegisterPolicyRequest* request,
                                ::kiv::UnRegisterPolicyResponse* reply) override {
    const grpc::Status status = unregister(context, request->group_id(), reply);
    // Noted before the answer leaves, so before the client can act on it.
    std::lock_guard<std::mutex> lock(mutex_);
    order_[request->group_id()] += 'A';
    return status;
  }

  grpc::Status GetPolicy(grpc::ServerContext*, const ::kiv::GetPolicyRequest*,
                         ::kiv::GetPolicyResponse* reply) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ::kiv::PolicyResponse* response = reply->mutable_response();
    for (uint32_t action : policy_actions_) {
      ::kiv::Policy* policy = response->add_policies();
      policy->mutable_condition()->set_type(::kiv::PolicyCondition_Type_COND_THERMAL);
      policy->mutable_condition()->set_value(90);
      policy->set_action(action);
    }
    response->set_count(static_cast<uint32_t>(policy_actions_.size()));
    reply->set_status(0);
    return grpc::Status::OK;
  }

 private:
  grpc::Status unregister(grpc::ServerContext* context, uint32_t group,
                          ::kiv::UnRegisterPolicyResponse* reply) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++unregister_calls_[group];
    order_[group] += 'U';
    cv_.notify_all();
    const Plan plan = plans_[group];
    if (plan.unregister_delay > 0) {
      lock.unlock();
      std::this_thread::sleep_for(milliseconds(plan.unregister_delay));
      lock.lock();
    }
    if (plan.unregister_ends_streams) {
      ++unregister_ends_[group];
      cv_.notify_all();
      reply->set_status(0);
      return grpc::Status::OK;
    }
    if (plan.unregister_held) {
      // Bounded, so that a client that never gives up still lets the server stop.
      const Clock::time_point start = Clock::now();
      while (!unregisters_released_ && !context->IsCancelled() && seconds_since(start) < 30) {
        cv_.wait_for(lock, kSlice);
      }
    }
    if (plan.unregister_code != grpc::StatusCode::OK) {
      return grpc::Status(plan.unregister_code, "unregister refused");
    }
    if (plan.unregister_status != 0) {
      reply->set_status(plan.unregister_status);
      return grpc::Status::OK;
    }
    unregistered_[group] = true;
    cv_.notify_all();
    if (plan.answer == kAdmitOnUnregister) {
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return admitted_on_unregister_[group]; });
      lock.unlock();
      // The admission reaches the client while its unregister call is still open.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    reply->set_status(0);
    return grpc::Status::OK;
  }

  static void admit(grpc::ServerContext* context,
                    grpc::ServerWriter<::kiv::RegisterPolicyResponse>* writer) {
    context->AddInitialMetadata(kKivPolicyAdmissionKey, "1");
    writer->SendInitialMetadata();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint32_t, Plan> plans_;
  std::map<uint32_t, int> calls_;
  std::map<uint32_t, int> notifications_;
  std::map<uint32_t, bool> unregistered_;
  std::map<uint32_t, bool> admitted_on_unregister_;
  std::map<uint32_t, int> breaks_;   // break_streams() calls per group
  std::map<uint32_t, int> written_;  // notifications written per group
  std::map<uint32_t, int> unregister_calls_;  // UnRegisterPolicy calls per group
  // UnRegisterPolicy calls per group that ended the streams open at the time
  std::map<uint32_t, int> unregister_ends_;
  std::map<uint32_t, std::string> order_;  // see order()
  bool unregisters_released_ = false;
  std::vector<uint32_t> policy_actions_;
};

std::map<uint32_t, int> g_callbacks;
std::map<uint32_t, int> g_last_condition;  // condition type of each group's latest callback
std::mutex g_callback_mutex;
std::condition_variable g_callback_cv;
kiv_handle_t g_unregister_handle = nullptr;
std::atomic<uint32_t> g_unregister_group{0};
std::atomic<int> g_unregister_status{-1};

int callback(kiv_policy_callback_response_t* response) {
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  ++g_callbacks[response->group_id];
  g_last_condition[response->group_id] = response->condition.type;
  g_callback_cv.notify_all();
  return 0;
}

// Unregisters g_unregister_group once, storing the status in g_unregister_status.
void unregister_once() {
  const uint32_t group = g_unregister_group.exchange(0);
  if (group != 0) g_unregister_status = kiv_policy_unregister(g_unregister_handle, group);
}

int unregister_callback(kiv_policy_callback_response_t* response) {
  unregister_once();
  return callback(response);
}

// Unregisters its own group and registers it again at once, with itself, on g_unregister_handle,
// storing what the register answered in g_reregister_status; then counts like callback.
std::atomic<int> g_reregister_status{-1};
int reregister_callback(kiv_policy_callback_response_t* response) {
  kiv_policy_unregister(g_unregister_handle, response->group_id);
  g_reregister_status = kiv_policy_register(g_unregister_handle, response->group_id,
                                            reregister_callback);
  return callback(response);
}

// Unregisters its own group and registers the next one, with itself, up to g_last_group; then
// counts like callback.
std::atomic<uint32_t> g_last_group{0};
int next_group_callback(kiv_policy_callback_response_t* response) {
  kiv_policy_unregister(g_unregister_handle, response->group_id);
  if (response->group_id < g_last_group) {
    kiv_policy_register(g_unregister_handle, response->group_id + 1, next_group_callback);
  }
  return callback(response);
}

// Unregisters groups 1 up to g_unregister_up_to from this one callback, storing OK in
// g_unregister_status when every unregister answered OK; then counts like callback.
std::atomic<uint32_t> g_unregister_up_to{0};
int unregister_all_callback(kiv_policy_callback_response_t* response) {
  kiv_status_t status = KIV_ST_OK;
  for (uint32_t group = 1; group <= g_unregister_up_to; ++group) {
    const kiv_status_t one = kiv_policy_unregister(g_unregister_handle, group);
    if (one != KIV_ST_OK) status = one;
  }
  g_unregister_status = status;
  return callback(response);
}

// Unregisters groups g_renew_first up to g_renew_last from this one callback, then registers each
// again with callback, as a program renewing its registrations would; keeps how long that took in
// g_renew_seconds and how many of the registrations did not answer OK in g_renew_refused; then
// counts like callback.
std::atomic<uint32_t> g_renew_first{0};
std::atomic<uint32_t> g_renew_last{0};
std::atomic<double> g_renew_seconds{-1};
std::atomic<int> g_renew_refused{-1};
int renew_callback(kiv_policy_callback_response_t* response) {
  const Clock::time_point start = Clock::now();
  for (uint32_t group = g_renew_first; group <= g_renew_last; ++group) {
    kiv_policy_unregister(g_unregister_handle, group);
  }
  int refused = 0;
  for (uint32_t group = g_renew_first; group <= g_renew_last; ++group) {
    if (kiv_policy_register(g_unregister_handle, group, callback) != KIV_ST_OK) ++refused;
  }
  g_renew_refused = refused;
  g_renew_seconds = seconds_since(start);
  return callback(response);
}

// Counts like callback, then throws: a standard exception, or when g_throw_non_standard is set,
// one of no standard type.
std::atomic<bool> g_throw_non_standard{false};
int throwing_callback(kiv_policy_callback_response_t* response) {
  callback(response);
  if (g_throw_non_standard) throw 7;
  throw std::runtime_error("the callback failed");
}

bool g_release_callbacks = false;  // under g_callback_mutex: blocking_callback may return

// Counts like callback, then holds the delivery thread until released (at most 30 s).
int blocking_callback(kiv_policy_callback_response_t* response) {
  callback(response);
  std::unique_lock<std::mutex> lock(g_callback_mutex);
  g_callback_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_release_callbacks; });
  return 0;
}

// Like blocking_callback, then unregisters as unregister_callback does.
int blocking_unregister_callback(kiv_policy_callback_response_t* response) {
  blocking_callback(response);
  unregister_once();
  return 0;
}

void release_callbacks() {
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  g_release_callbacks = true;
  g_callback_cv.notify_all();
}

bool wait_for_callbacks(uint32_t group, int count, seconds limit = seconds(30)) {
  std::unique_lock<std::mutex> lock(g_callback_mutex);
  return g_callback_cv.wait_for(lock, limit, [&] { return g_callbacks[group] >= count; });
}

int callbacks_of(uint32_t group) {
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  return g_callbacks[group];
}

// Whether `done` holds within `limit`, looking every 10 ms.
template <typename Done>
bool eventually(Done done, seconds limit = seconds(10)) {
  const Clock::time_point start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > limit) return false;
    std::this_thread::sleep_for(kSlice);
  }
  return true;
}

// Callbacks of two connections that act on each other's connection: the callback of a group
// unregisters the other group, or disconnects the other connection, once both callbacks run.
// Under g_callback_mutex; g_cross is set before the groups register.
struct CrossAction {
  kiv_handle_t other;
  uint32_t other_group;
};
std::map<uint32_t, CrossAction> g_cross;  // by the callback's group
bool g_cross_disconnects = false;
int g_cross_arrived = 0;
std::map<uint32_t, int> g_cross_status;  // by the callback's group: what its action answered

int cross_callback(kiv_policy_callback_response_t* response) {
  CrossAction action{};
  bool disconnect = false;
  {
    std::unique_lock<std::mutex> lock(g_callback_mutex);
    action = g_cross.at(response->group_id);
    disconnect = g_cross_disconnects;
    ++g_cross_arrived;
    g_callback_cv.notify_all();
    // Both callbacks run at once, so each acts while the other is still under way.
    g_callback_cv.wait_for(lock, seconds(10), [] { return g_cross_arrived >= 2; });
  }
  const kiv_status_t status = disconnect ? kiv_disconnect(action.other)
                                         : kiv_policy_unregister(action.other, action.other_group);
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  g_cross_status[response->group_id] = status;
  g_callback_cv.notify_all();
  return 0;
}

// The threads of this process that bear its own name: the main thread, the case's own and those
// the client library starts (gRPC names its threads).
int threads_named_like_the_program() {
  auto name_of = [](const std::string& file) {
    std::ifstream in(file);
    std::string name;
    std::getline(in, name);
    return name;
  };
  const std::string own = name_of("/proc/self/comm");
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    if (name_of(std::string("/proc/self/task/") + entry->d_name + "/comm") == own) ++n;
  }
  closedir(tasks);
  return n;
}

// Ends the program when a case that can deadlock in the library's threads has not finished
// within its bound: the tear-down would join those threads and hang as well.
class Watchdog {
 public:
  Watchdog(seconds limit, const char* what)
      : thread_([this, limit, what] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "%s: still not done after %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            _exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last, so it starts once the members above exist
};

// Every line the logger writes (to std::cout), kept for the running case and passed on to the
// program's output. Put in place by the first set-up, before the library starts a thread, and
// never taken away, so it may be read while the library's threads write. A case may have a
// watcher see each line on the writing thread, which still holds whatever it held while writing.
// mutex_ guards the members below it; the stream buffer itself is only written under the
// logger's own lock.
class SharedLog : public std::stringbuf {
 public:
  using Watcher = std::function<void(const std::string&)>;

  static SharedLog& instance() {
    static SharedLog* log = new SharedLog();  // never destroyed: a thread may write to the end
    return *log;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_.find(text) != std::string::npos;
  }
  // How many lines have exactly `text` after their header.
  int lines_ending(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string needle = " " + text + "\n";
    int n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  bool has_line(const std::string& text) { return lines_ending(text) > 0; }
  // How many lines contain `text`.
  int lines_with(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::istringstream lines(text_);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // Sets the watcher, or removes it when empty; returns once no line is with the old one.
  void watch(Watcher watcher) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return watching_ == 0; });
    watcher_ = std::move(watcher);
  }

 protected:
  // The logger flushes after each whole line.
  int sync() override {
    const std::string lines = str();
    str(std::string());
    if (lines.empty()) return 0;
    old_->sputn(lines.data(), static_cast<std::streamsize>(lines.size()));
    old_->pubsync();
    Watcher watcher;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += lines;
      watcher = watcher_;
      if (watcher) ++watching_;
    }
    if (watcher) {
      watcher(lines);
      std::lock_guard<std::mutex> lock(mutex_);
      --watching_;
      idle_.notify_all();
    }
    return 0;
  }

 private:
  SharedLog() : old_(std::cout.rdbuf(this)) {}

  std::mutex mutex_;
  std::condition_variable idle_;  // watching_ went down
  std::string text_;              // what the running case's lines say
  Watcher watcher_;
  int watching_ = 0;  // lines being shown to a watcher
  std::streambuf* const old_;
};

// For every line the library writes while it lives, has another thread take the connection's
// lock (an unregister of a group nobody registered takes it and writes nothing) and notes the
// lines during which that did not happen within kProbeLimit. probe_mutex_ guards its state.
class LockProbe {
 public:
  static constexpr uint32_t kUnregisteredGroup = 99;
  static constexpr seconds kProbeLimit{5};

  explicit LockProbe(kiv_handle_t handle) : handle_(handle), prober_([this] { probe(); }) {
    SharedLog::instance().watch([this](const std::string& line) { on_line(line); });
  }
  ~LockProbe() {
    SharedLog::instance().watch(nullptr);
    {
      std::lock_guard<std::mutex> lock(probe_mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    prober_.join();
  }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  int probes() {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    return probes_;
  }
  std::string lines_under_lock() {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    return under_lock_;
  }

 private:
  void on_line(const std::string& line) {
    std::unique_lock<std::mutex> lock(probe_mutex_);
    if (!cv_.wait_for(lock, kProbeLimit, [this] { return !pending_; })) {
      under_lock_ += line;
      return;
    }
    pending_ = true;
    ++probes_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, kProbeLimit, [this] { return !pending_; })) under_lock_ += line;
  }

  void probe() {
    std::unique_lock<std::mutex> lock(probe_mutex_);
    while (true) {
      cv_.wait(lock, [this] { return pending_ || stop_; });
      if (!pending_) return;
      lock.unlock();
      kiv_policy_unregister(handle_, kUnregisteredGroup);
      lock.lock();
      pending_ = false;
      cv_.notify_all();
    }
  }

  const kiv_handle_t handle_;
  std::mutex probe_mutex_;
  std::condition_variable cv_;
  bool pending_ = false;  // a probe is asked for or under way
  bool stop_ = false;
  int probes_ = 0;
  std::string under_lock_;  // the lines during which no probe got through
  std::thread prober_;      // last, so it starts once the members above exist
};

constexpr seconds LockProbe::kProbeLimit;

class PolicyClientTest : public ::testing::Test {
 protected:
  kiv_status_t connect() {
    return kiv_connect(address_.c_str(), &handle_, nullptr, nullptr, nullptr);
  }

  kiv_status_t reg(uint32_t group) { return kiv_policy_register(handle_, group, callback); }

  void SetUp() override {
    static int sequence = 0;
    SharedLog::instance().clear();
    {
      std::lock_guard<std::mutex> lock(g_callback_mutex);
      g_callbacks.clear();
      g_last_condition.clear();
      g_release_callbacks = false;
      g_cross.clear();
      g_cross_disconnects = false;
      g_cross_arrived = 0;
      g_cross_status.clear();
    }
    g_thread_starts_until_failure = 0;
    g_throw_non_standard = false;
    g_unregister_handle = nullptr;
    g_unregister_group = 0;
    g_unregister_status = -1;
    g_reregister_status = -1;
    g_last_group = 0;
    g_unregister_up_to = 0;
    g_renew_first = 0;
    g_renew_last = 0;
    g_renew_seconds = -1;
    g_renew_refused = -1;
    address_ = "unix-abstract:kiv_policy_client_" + std::to_string(getpid()) + "_" +
               std::to_string(sequence++);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr) << "cannot start a server on " << address_;
    ASSERT_EQ(KIV_ST_OK, kiv_init(0));
    ASSERT_EQ(KIV_ST_OK, connect());
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(KIV_ST_OK, kiv_disconnect(handle_));
    }
    kiv_shutdown();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // Registers group 1 (silent) on a thread of its own, waits until the server has seen the
  // call, and after 200 ms lets `end` end the wait; the registration must then return
  // `expected`.
  template <typename End>
  void check_waiting_registration_ends(int calls, End end, kiv_status_t expected) {
    service_.plan(1, plan_of(kSilent));
    std::atomic<int> registered{-1};
    std::atomic<bool> returned{false};
    std::thread registering([&] {
      registered = reg(1);
      returned = true;
    });
    const bool called = service_.wait_for_calls(1, calls);
    if (called) {
      std::this_thread::sleep_for(milliseconds(200));
      end();
    }
    registering.join();
    ASSERT_TRUE(called);
    EXPECT_TRUE(returned);
    EXPECT_EQ(static_cast<int>(expected), registered.load());
  }

  // Makes the connection presume an old server at once: group 9's server streams a first
  // notification without admitting.
  void presume_old_server() {
    service_.plan(9, plan_of(kOldServer));
    ASSERT_EQ(KIV_ST_OK, reg(9));
    ASSERT_TRUE(wait_for_callbacks(9, 1));
  }

  // Ends the server, cancelling its calls, and starts a new one on the same address that
  // serves restarted_, which knows nothing of what service_ saw.
  void restart_server() {
    server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&restarted_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_ != nullptr) << "cannot start a server again on " << address_;
  }

  std::string address_;
  FakePolicyService service_;
  FakePolicyService restarted_;  // the service of a restarted server
  std::unique_ptr<grpc::Server> server_;
  kiv_handle_t handle_ = nullptr;
};

TEST_F(PolicyClientTest, AdmittedRegistrationDeliversNotifications) {
  Clock::time_point start = Clock::now();
  ASSERT_EQ(KIV_ST_OK, reg(1));
  EXPECT_LT(seconds_since(start), 4.0) << "an admitted registration waited for the timeout";
  EXPECT_EQ(KIV_ST_CONFLICT, reg(1));
  service_.notify(1);
  EXPECT_TRUE(wait_for_callbacks(1, 1));
  EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1));
  service_.allow_again(1);
  ASSERT_EQ(KIV_ST_OK, reg(1));
  service_.notify(1);
  EXPECT_TRUE(wait_for_callbacks(1, 2));
  EXPECT_EQ(0, SharedLog::instance().lines_with("The policy stream of group 1 ended: "))
      << "the server's unregister ended the new stream";
}

TEST_F(PolicyClientTest, RejectionReturnsItsStatus) {
  service_.plan(1, plan_of(kReject, grpc::StatusCode::NOT_FOUND));
  service_.plan(2, plan_of(kReject, grpc::StatusCode::RESOURCE_EXHAUSTED));
  service_.plan(3, plan_of(kReject, grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(KIV_ST_GROUP_NOT_FOUND, reg(1));
  EXPECT_EQ(KIV_ST_MAX_LIMIT, reg(2));
  EXPECT_EQ(KIV_ST_CLIENT_ERROR, reg(3));
  service_.plan(1, Plan());
  ASSERT_EQ(KIV_ST_OK, reg(1));
  service_.notify(1);
  EXPECT_TRUE(wait_for_callbacks(1, 1));
}

TEST_F(PolicyClientTest, SilentServerIsPresumedOld) {
  service_.plan(1, plan_of(kSilent));
  service_.plan(2, plan_of(kSilent));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(KIV_ST_OK, reg(1));
  EXPECT_GE(seconds_since(start), 4.5) << "returned before the admission wait ended";
  start = Clock::now();
  EXPECT_EQ(KIV_ST_OK, reg(2));
  EXPECT_LT(seconds_since(start), 2.0) << "the second registration waited again";
}

TEST_F(PolicyClientTest, OldServerIsNotWaitedFor) {
  service_.plan(1, plan_of(kOldServer));
  service_.plan(2, plan_of(kSilent));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(KIV_ST_OK, reg(1));
  EXPECT_LT(seconds_since(start), 4.0) << "waited although a notification arrived";
  EXPECT_TRUE(wait_for_callbacks(1, 1));
  start = Clock::now();
  EXPECT_EQ(KIV_ST_OK, reg(2));
  EXPECT_LT(seconds_since(start), 2.0) << "waited for an kivd known to predate admission";
}

TEST_F(PolicyClientTest, LateRejectionIsDropped) {
  SharedLog& log = SharedLog::instance();
  service_.plan(1, plan_of(kRejectLater, grpc::StatusCode::NOT_FOUND, 6000));
  EXPECT_EQ(KIV_ST_OK, reg(1));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  service_.plan(1, Plan());
  const Clock::time_point start = Clock::now();
  kiv_status_t status = reg(1);
  while (status == KIV_ST_CONFLICT && seconds_since(start) < 30) {
    std::this_thread::sleep_for(milliseconds(100));
    status = reg(1);
  }
  ASSERT_EQ(KIV_ST_OK, status);
  EXPECT_TRUE(log.has_line("The policy registration of group 1 ended after its wait: rejected "
                           "late (code 5); dropped, the group may register again."));
  ASSERT_TRUE(service_.wait_for_calls(1, 2));
  service_.notify(1);
  EXPECT_TRUE(wait_for_callbacks(1, 1));
}

// The late admission is seen by the very next registration, before and after an unregister.
TEST_F(PolicyClientTest, LateAdmissionEndsThePresumption) {
  service_.plan(1, plan_of(kAdmitLater, grpc::StatusCode::OK, 6000));
  service_.plan(2, plan_of(kReject, grpc::StatusCode::NOT_FOUND));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(KIV_ST_OK, reg(1));
  EXPECT_GE(seconds_since(start), 4.5);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  service_.notify(1);
  ASSERT_TRUE(wait_for_callbacks(1, 1));
  EXPECT_EQ(KIV_ST_GROUP_NOT_FOUND, reg(2));
  EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1));
  EXPECT_EQ(KIV_ST_GROUP_NOT_FOUND, reg(2));
}

TEST_F(PolicyClientTest, AdmissionDuringUnregisterEndsThePresumption) {
  service_.plan(1, plan_of(kAdmitOnUnregister));
  service_.plan(2, plan_of(kReject, grpc::StatusCode::NOT_FOUND));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(KIV_ST_OK, reg(1));
  EXPECT_GE(seconds_since(start), 4.5);
  EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1));
  EXPECT_EQ(KIV_ST_GROUP_NOT_FOUND, reg(2));
}

TEST_F(PolicyClientTest, AdmissionAfterACallbackUnregisterEndsThePresumption) {
  service_.plan(1, plan_of(kOldServer));
  service_.plan(2, plan_of(kAdmitOnUnregister));
  service_.plan(3, plan_of(kReject, grpc::StatusCode::NOT_FOUND));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(KIV_ST_OK, reg(2));
  EXPECT_GE(seconds_since(start), 4.5);
  g_unregister_handle = handle_;
  g_unregister_group = 2;
  EXPECT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 1, unregister_callback));
  ASSERT_TRUE(wait_for_callbacks(1, 1));
  EXPECT_EQ(static_cast<int>(KIV_ST_OK), g_unregister_status.load());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(KIV_ST_GROUP_NOT_FOUND, reg(3));
}

TEST_F(PolicyClientTest, UnregisterEndsAWaitingRegistration) {
  check_waiting_registration_ends(
      1, [this] { EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1)); }, KIV_ST_OK);
}

TEST_F(PolicyClientTest, DisconnectEndsAWaitingRegistration) {
  const int repetitions = std::getenv("KIV_TEST_STRESS") != nullptr ? 20 : 1;
  for (int r = 0; r < repetitions; ++r) {
    SCOPED_TRACE(r);
    if (r > 0) {
      ASSERT_EQ(KIV_ST_OK, connect());
    }
    check_waiting_registration_ends(
        r + 1,
        [this] {
          EXPECT_EQ(KIV_ST_OK, kiv_disconnect(handle_));
          handle_ = nullptr;
        },
        KIV_ST_CLIENT_ERROR);
    if (HasFatalFailure()) return;
  }
}

// A callback of the group that is under way when another thread unregisters the group has
// ended by the time the unregister returns: none runs, or starts, after it.
TEST_F(PolicyClientTest, UnregisterReturnsAfterTheGroupsRunningCallback) {
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 1, blocking_callback));
  service_.notify(1);
  const bool entered = wait_for_callbacks(1, 1);
  std::atomic<bool> unregistered{false};
  std::thread unregistering([&] {
    EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1));
    unregistered = true;
  });
  std::this_thread::sleep_for(milliseconds(500));
  const bool returned_early = unregistered;
  release_callbacks();
  unregistering.join();
  ASSERT_TRUE(entered);
  EXPECT_FALSE(returned_early) << "unregister returned while the group's callback still ran";
  EXPECT_TRUE(unregistered);
}

// A callback may unregister its own group: the unregister neither waits for the callback that
// makes it nor leaves the group taken, and the group registered again at once gets its events
// from a server whose unregister ends the group's stream of the moment.
TEST_F(PolicyClientTest, CallbackUnregistersItsOwnGroup) {
  Watchdog watchdog(seconds(40), "A callback unregistering its own group");
  Plan plan;
  plan.unregister_ends_streams = true;
  service_.plan(1, plan);
  g_unregister_handle = handle_;
  g_unregister_group = 1;
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 1, unregister_callback));
  service_.notify(1);
  ASSERT_TRUE(wait_for_callbacks(1, 1));
  EXPECT_EQ(static_cast<int>(KIV_ST_OK), g_unregister_status.load());
  ASSERT_EQ(KIV_ST_OK, reg(1));
  service_.notify(1);
  EXPECT_TRUE(wait_for_callbacks(1, 2));
}

// A notification whose condition the client does not know is dropped, not cast into the
// caller's record; the next one still arrives.
TEST_F(PolicyClientTest, UnknownConditionIsNotDelivered) {
  Plan plan;
  plan.unknown_conditions = 1;
  service_.plan(1, plan);
  ASSERT_EQ(KIV_ST_OK, reg(1));
  service_.notify(1);
  service_.notify(1);
  ASSERT_TRUE(wait_for_callbacks(1, 1));
  std::this_thread::sleep_for(milliseconds(300));
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  EXPECT_EQ(1, g_callbacks[1]);
  EXPECT_EQ(KIV_POLICY_COND_THERMAL, g_last_condition[1]);
}


// A notification with a condition the client does not know is dropped with one line, however
// many a server sends: the drop line is rate-limited.
TEST_F(PolicyClientTest, UnknownConditionLineIsRateLimited) {
  SharedLog& log = SharedLog::instance();
  Plan plan;
  plan.unknown_conditions = 1000;
  service_.plan(1, plan);
  ASSERT_EQ(KIV_ST_OK, reg(1));
  service_.notify(1, 1001);
  // The last one is known and arrives after every unknown one.
  ASSERT_TRUE(wait_for_callbacks(1, 1));
  EXPECT_EQ(1, log.lines_ending("A policy notification for group 1 has condition 3, which this "
                                "client does not know; dropped."));
}

// What a server says reaches the log without its control characters: a newline cannot end the
// line and forge the next one.
TEST_F(PolicyClientTest, ServerTextCannotForgeALogLine) {
  presume_old_server();
  Plan late = plan_of(kRejectLater, grpc::StatusCode::NOT_FOUND, 200);
  late.late_text = "rejected\nERROR forged line\x1b[2J";
  service_.plan(1, late);
  EXPECT_EQ(KIV_ST_OK, reg(1));
  EXPECT_TRUE(eventually([] {
    return SharedLog::instance().has_line(
        "The policy registration of group 1 ended after its wait: rejectedERROR forged line[2J "
        "(code 5); dropped, the group may register again.");
  }));
}

// No line is written while the connection's lock is held (a slow log would stall every thread
// of the connection): the dropped late rejection, the admission that ends the presumption and
// the dropped unknown condition each let another thread take the lock while they are written.
TEST_F(PolicyClientTest, NoLineIsWrittenUnderTheConnectionLock) {
  LockProbe probe(handle_);
  presume_old_server();
  service_.plan(1, plan_of(kRejectLater, grpc::StatusCode::NOT_FOUND, 200));
  EXPECT_EQ(KIV_ST_OK, reg(1));
  Plan unknown;
  unknown.unknown_conditions = 1;
  service_.plan(2, unknown);
  EXPECT_EQ(KIV_ST_OK, reg(2));
  ASSERT_TRUE(service_.wait_for_calls(2, 1));
  service_.notify(2, 2);
  ASSERT_TRUE(wait_for_callbacks(2, 1));
  SharedLog& log = SharedLog::instance();
  EXPECT_TRUE(eventually([&] { return log.has("dropped, the group may register again."); }));
  EXPECT_TRUE(log.has("which this client does not know; dropped."));
  EXPECT_TRUE(log.has("it is no longer presumed to predate admission."));
  EXPECT_GE(probe.probes(), 3);
  EXPECT_EQ("", probe.lines_under_lock());
}

// Callbacks of two connections that run together and act on each other's connection: an
// unregister from a callback waits for neither callback, and a disconnect from a callback is
// refused rather than joining the other connection's delivery thread, which runs the other
// callback. Either would otherwise leave both waiting for each other for good.
TEST_F(PolicyClientTest, CallbacksOfTwoConnectionsNeverWaitForEachOther) {
  struct Row {
    const char* name;
    bool disconnects;
    kiv_status_t expected;
  };
  const Row rows[] = {
      {"each unregisters the other connection's group", false, KIV_ST_OK},
      {"each disconnects the other connection", true, KIV_ST_CONFLICT},
  };
  uint32_t group = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Watchdog watchdog(seconds(40), "The policy callbacks of two connections wait for each other");
    kiv_handle_t other = nullptr;
    ASSERT_EQ(KIV_ST_OK, kiv_connect(address_.c_str(), &other, nullptr, nullptr, nullptr));
    const uint32_t mine = group++;
    const uint32_t theirs = group++;
    {
      std::lock_guard<std::mutex> lock(g_callback_mutex);
      g_cross = {{mine, {other, theirs}}, {theirs, {handle_, mine}}};
      g_cross_disconnects = row.disconnects;
      g_cross_arrived = 0;
      g_cross_status.clear();
    }
    ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, mine, cross_callback));
    ASSERT_EQ(KIV_ST_OK, kiv_policy_register(other, theirs, cross_callback));
    service_.notify(mine);
    service_.notify(theirs);
    std::unique_lock<std::mutex> lock(g_callback_mutex);
    EXPECT_TRUE(g_callback_cv.wait_for(lock, seconds(20), [] { return g_cross_status.size() == 2; }))
        << "the callbacks did not finish";
    EXPECT_EQ(static_cast<int>(row.expected), g_cross_status[mine]);
    EXPECT_EQ(static_cast<int>(row.expected), g_cross_status[theirs]);
    lock.unlock();
    EXPECT_EQ(KIV_ST_OK, kiv_disconnect(other));
  }
}

// Notifications of a group that wait behind another group's callback when the group is
// unregistered are not delivered after the unregister, whether the case's thread or that other
// callback unregisters it.
TEST_F(PolicyClientTest, NotificationsQueuedBeforeAnUnregisterAreNotDelivered) {
  struct Row {
    const char* name;
    bool from_callback;
  };
  const Row rows[] = {{"unregistered by the case", false}, {"unregistered by a callback", true}};
  uint32_t group = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t holder = group++;
    const uint32_t queued = group++;
    {
      std::lock_guard<std::mutex> lock(g_callback_mutex);
      g_release_callbacks = false;
    }
    g_unregister_handle = handle_;
    g_unregister_group = row.from_callback ? queued : 0;
    g_unregister_status = -1;
    ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, holder, blocking_unregister_callback));
    ASSERT_EQ(KIV_ST_OK, reg(queued));
    service_.notify(holder);
    ASSERT_TRUE(wait_for_callbacks(holder, 1));
    service_.notify(queued, 3);
    ASSERT_TRUE(service_.wait_for_written(queued, 3));
    std::this_thread::sleep_for(milliseconds(500));  // the client has read them by now
    if (!row.from_callback) {
      EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, queued));
    }
    release_callbacks();
    if (row.from_callback) {
      EXPECT_TRUE(eventually([] { return g_unregister_status != -1; }));
      EXPECT_EQ(static_cast<int>(KIV_ST_OK), g_unregister_status.load());
    }
    // Delivered after everything that was queued before it.
    service_.notify(holder);
    ASSERT_TRUE(wait_for_callbacks(holder, 2));
    {
      std::lock_guard<std::mutex> lock(g_callback_mutex);
      EXPECT_EQ(0, g_callbacks[queued]);
    }
    EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, holder));
  }
}

// A registration the server accepted outlives its stream: when the stream breaks, or the server
// restarts, the client opens it again until the server accepts it, the group stays registered,
// notifications arrive again, and unregister answers OK.
TEST_F(PolicyClientTest, AcceptedRegistrationOutlivesItsStream) {
  service_.plan(2, plan_of(kOldServer));
  ASSERT_EQ(KIV_ST_OK, reg(1));
  ASSERT_EQ(KIV_ST_OK, reg(2));
  service_.notify(1);
  ASSERT_TRUE(wait_for_callbacks(1, 1));
  ASSERT_TRUE(wait_for_callbacks(2, 1));

  service_.break_streams(1);
  service_.break_streams(2);
  ASSERT_TRUE(service_.wait_for_calls(1, 2, seconds(10))) << "an admitted stream was not reopened";
  ASSERT_TRUE(service_.wait_for_calls(2, 2, seconds(10))) << "an old server's stream was not reopened";
  EXPECT_EQ(KIV_ST_CONFLICT, reg(1));
  service_.notify(1);
  EXPECT_TRUE(wait_for_callbacks(1, 2));
  EXPECT_TRUE(wait_for_callbacks(2, 2));  // the old server's first message of the new stream

  restart_server();
  ASSERT_TRUE(restarted_.wait_for_calls(1, 1, seconds(20))) << "not reopened after a restart";
  ASSERT_TRUE(restarted_.wait_for_calls(2, 1, seconds(20))) << "not reopened after a restart";
  restarted_.notify(1);
  restarted_.notify(2);
  EXPECT_TRUE(wait_for_callbacks(1, 3));
  EXPECT_TRUE(wait_for_callbacks(2, 3));
  EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1));
  EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 2));
}

// Behind a callback that does not return, the client reads only what its queue holds and the
// server's writes stop: the stream's flow control holds the server back.
TEST_F(PolicyClientTest, FullQueueHoldsTheServerBack) {
  constexpr int kFlood = 20000;
  Plan plan;
  plan.padding = 4096;
  service_.plan(1, plan);
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 1, blocking_callback));
  service_.notify(1);
  ASSERT_TRUE(wait_for_callbacks(1, 1));
  service_.notify(1, kFlood);
  // Sampled every 100 ms until ten samples in a row show no progress.
  int written = -1;
  int unchanged = 0;
  const Clock::time_point start = Clock::now();
  while (unchanged < 10 && seconds_since(start) < 60) {
    std::this_thread::sleep_for(milliseconds(100));
    const int now = service_.written(1);
    unchanged = now == written ? unchanged + 1 : 0;
    written = now;
  }
  release_callbacks();
  EXPECT_EQ(10, unchanged) << "the server was not held back within 60 s";
  EXPECT_LT(written, kFlood / 4) << "the client read on behind a blocked callback";
  RecordProperty("written_behind_a_blocked_callback", written);
  EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1));
}

// A thread that cannot start makes the registration answer a status instead of throwing
// through the entry point, and leaves the group free: it registers again and delivers. The
// first registration on a connection starts the delivery thread, then the group's reader.
TEST_F(PolicyClientTest, FailedThreadStartLeavesTheGroupFree) {
  struct Row {
    const char* name;
    int failing_start;
  };
  const Row rows[] = {{"the delivery thread", 1}, {"the reader", 2}};
  int callbacks = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_thread_starts_until_failure = row.failing_start;
    EXPECT_EQ(KIV_ST_INSUFF_RESOURCES, reg(1));
    g_thread_starts_until_failure = 0;
    ASSERT_EQ(KIV_ST_OK, reg(1));
    service_.notify(1);
    EXPECT_TRUE(wait_for_callbacks(1, ++callbacks));
    EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1));
    service_.allow_again(1);
    ASSERT_EQ(KIV_ST_OK, kiv_disconnect(handle_));
    ASSERT_EQ(KIV_ST_OK, connect());
  }
}

// Once the connection has seen an admission, a registration whose wait ends without an answer
// does not make it presume an old server: a later rejection is still waited for and reported.
TEST_F(PolicyClientTest, AdmittingServerIsNeverPresumedOld) {
  service_.plan(2, plan_of(kSilent));
  service_.plan(3, plan_of(kReject, grpc::StatusCode::NOT_FOUND));
  ASSERT_EQ(KIV_ST_OK, reg(1));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(KIV_ST_OK, reg(2));
  EXPECT_GE(seconds_since(start), 4.5);
  EXPECT_EQ(KIV_ST_GROUP_NOT_FOUND, reg(3));
}

// An unregister the server fails, by its call or by its reply, still ends the registration here:
// it answers OK, logs the server's failure, and the group registers again.
TEST_F(PolicyClientTest, UnconfirmedUnregisterAnswersOk) {
  struct Row {
    const char* name;
    grpc::StatusCode code;
    uint32_t reply_status;
    kiv_status_t logged;
  };
  const Row rows[] = {
      {"the call fails", grpc::StatusCode::UNAVAILABLE, 0, KIV_ST_CLIENT_ERROR},
      {"the reply refuses", grpc::StatusCode::OK, KIV_ST_NOT_FOUND, KIV_ST_NOT_FOUND},
  };
  uint32_t group = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SharedLog& log = SharedLog::instance();
    Plan plan;
    plan.unregister_code = row.code;
    plan.unregister_status = row.reply_status;
    service_.plan(group, plan);
    ASSERT_EQ(KIV_ST_OK, reg(group));
    EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, group));
    EXPECT_TRUE(log.has_line("The server did not confirm the unregister of group " +
                             std::to_string(group) + " (" + kiv_status_string(row.logged) +
                             "); the registration is ended here all the same."));
    EXPECT_EQ(KIV_ST_OK, reg(group));
    ++group;
  }
}

// A reader that ends on its own (a late rejection), or whose group a callback unregisters, is
// joined when it ends, not at the next registration or disconnect.
TEST_F(PolicyClientTest, EndedReadersAreJoined) {
  auto ended = [] {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    return g_threads_ended;
  };
  auto all_joined = [] {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    return g_unjoined.empty();
  };
  presume_old_server();
  int before = ended();
  service_.plan(1, plan_of(kRejectLater, grpc::StatusCode::NOT_FOUND, 200));
  EXPECT_EQ(KIV_ST_OK, reg(1));
  ASSERT_TRUE(eventually([&] { return ended() > before; })) << "the rejected reader did not end";
  EXPECT_TRUE(eventually(all_joined, seconds(2))) << "a rejected reader was left unjoined";

  before = ended();
  g_unregister_handle = handle_;
  g_unregister_group = 2;
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 2, unregister_callback));
  ASSERT_TRUE(service_.wait_for_calls(2, 1));
  service_.notify(2);
  ASSERT_TRUE(wait_for_callbacks(2, 1));
  EXPECT_EQ(static_cast<int>(KIV_ST_OK), g_unregister_status.load());
  ASSERT_TRUE(eventually([&] { return ended() > before; })) << "the unregistered reader did not end";
  EXPECT_TRUE(eventually(all_joined, seconds(2))) << "an unregistered reader was left unjoined";
}

// A policy read takes the actions this client knows and refuses any other, leaving the
// caller's count and records as they were.
TEST_F(PolicyClientTest, PolicyReadRefusesAnUnknownAction) {
  struct Row {
    const char* name;
    uint32_t action;
    kiv_status_t expected;
  };
  const Row rows[] = {
      {"no action", KIV_POLICY_ACTION_NONE, KIV_ST_OK},
      {"GPU reset", KIV_POLICY_ACTION_GPU_RESET, KIV_ST_OK},
      {"an action this client does not know", KIV_POLICY_ACTION_GPU_RESET + 1,
       KIV_ST_BAD_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.policy_actions({row.action});
    uint32_t count = 77;
    kiv_policy_t policies[KIV_MAX_NUM_POLICIES];
    std::memset(policies, 0xA5, sizeof(policies));
    kiv_policy_t untouched;
    std::memset(&untouched, 0xA5, sizeof(untouched));
    EXPECT_EQ(row.expected, kiv_policy_get(handle_, 1, &count, policies));
    if (row.expected == KIV_ST_OK) {
      EXPECT_EQ(1u, count);
      EXPECT_EQ(row.action, static_cast<uint32_t>(policies[0].action));
    } else {
      EXPECT_EQ(77u, count);
      EXPECT_EQ(0, std::memcmp(&untouched, &policies[0], sizeof(untouched)));
    }
  }
}

}  // namespace

namespace {

// A server that admits each stream and ends it at once (one that crashes right after admitting,
// say) sees the pause before the next stream grow, whether the stream ended with an error or
// with OK; and the client writes its line about the ended stream once, not once per stream.
TEST_F(PolicyClientTest, ReopenPauseGrowsWhenStreamsEndAtOnce) {
  struct Row {
    const char* name;
    grpc::StatusCode code;
  };
  const Row rows[] = {{"ended with OK", grpc::StatusCode::OK},
                      {"ended with an error", grpc::StatusCode::UNAVAILABLE}};
  // Pauses of 200, 400, 800 and 1600 ms fit in it: five streams at most. A pause that never
  // grows would let some seventeen through.
  constexpr milliseconds kWindow(3500);
  constexpr int kMostStreams = 6;
  uint32_t group = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Watchdog watchdog(seconds(30), "Streams that end at once");
    service_.plan(group, plan_of(kAdmitThenEnd, row.code));
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(KIV_ST_OK, reg(group));
    std::this_thread::sleep_until(start + kWindow);
    const int streams = service_.calls(group);
    EXPECT_GE(streams, 3) << "the stream was not opened again";
    EXPECT_LE(streams, kMostStreams) << "streams in " << kWindow.count() << " ms";
    EXPECT_EQ(1, SharedLog::instance().lines_with("The policy stream of group " +
                                                  std::to_string(group) + " ended: "));
    EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, group));
    ++group;
  }
}

// A restarted server that lost the group refuses every stream opened again: the client keeps
// trying, as the group may come back, but writes its line about the refusal once, not per try.
TEST_F(PolicyClientTest, RefusedReopenIsNotLoggedPerTry) {
  Watchdog watchdog(seconds(40), "A refused reopen");
  ASSERT_EQ(KIV_ST_OK, reg(1));
  restarted_.plan(1, plan_of(kReject, grpc::StatusCode::NOT_FOUND));
  restart_server();
  // Tries after pauses of 200, 400, 800 and 1600 ms.
  ASSERT_TRUE(restarted_.wait_for_calls(1, 4, seconds(15))) << "the client stopped trying";
  EXPECT_EQ(1,
            SharedLog::instance().lines_with("Opening the policy stream of group 1 again failed"));
  EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, 1));
}

// An unregister from inside a callback waits for nothing, not even the server's answer: a server
// that does not answer it holds neither that callback nor the notifications of other groups, the
// server still hears of it, and its answer is logged when it comes.
TEST_F(PolicyClientTest, UnregisterInACallbackDoesNotWaitForTheServer) {
  Watchdog watchdog(seconds(40), "An unregister from a callback");
  Plan held;
  held.unregister_held = true;
  held.unregister_status = KIV_ST_NOT_FOUND;
  service_.plan(2, held);
  ASSERT_EQ(KIV_ST_OK, reg(2));
  ASSERT_EQ(KIV_ST_OK, reg(3));
  g_unregister_handle = handle_;
  g_unregister_group = 2;
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 1, unregister_callback));
  service_.notify(1);
  ASSERT_TRUE(service_.wait_for_unregister_call(2)) << "the server never heard of the unregister";
  // Delivered once group 1's callback has returned.
  const Clock::time_point start = Clock::now();
  service_.notify(3);
  ASSERT_TRUE(wait_for_callbacks(3, 1));
  EXPECT_LT(seconds_since(start), 2.0)
      << "s: the unregister in a callback held the delivery thread for the server's answer";
  EXPECT_EQ(static_cast<int>(KIV_ST_OK), g_unregister_status.load());
  service_.notify(2);
  service_.release_unregisters();
  EXPECT_TRUE(eventually([] {
    return SharedLog::instance().has_line(
        "The server did not confirm the unregister of group 2 (Not found); the registration is "
        "ended here all the same.");
  }));
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  EXPECT_EQ(0, g_callbacks[2]) << "a callback of the unregistered group ran";
}

// A callback that unregisters its group and registers it again at once: the server sees the
// unregister before the new stream, whether it acts at once, takes its time over the unregister
// or admits late, so its unregister ends the old stream only and the event it raises 50 ms later
// reaches the new registration, every round.
TEST_F(PolicyClientTest, ReregisterInACallbackKeepsTheServersOrder) {
  struct Row {
    const char* name;
    int unregister_delay;  // ms
    Answer answer;
    int admit_delay;  // ms
  };
  const Row rows[] = {{"a server acting at once", 0, kAdmit, 0},
                      {"a server taking 5 ms to unregister", 5, kAdmit, 0},
                      {"a server admitting 20 ms late", 0, kAdmitLater, 20}};
  constexpr int kRounds = 10;
  uint32_t group = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Watchdog watchdog(seconds(60), "Registering again in a callback");
    Plan plan = plan_of(row.answer, grpc::StatusCode::OK, row.admit_delay);
    plan.unregister_ends_streams = true;
    plan.unregister_delay = row.unregister_delay;
    service_.plan(group, plan);
    g_unregister_handle = handle_;
    ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, group, reregister_callback));
    int lost = 0;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      int before = 0;
      {
        std::lock_guard<std::mutex> lock(g_callback_mutex);
        before = g_callbacks[group];
      }
      g_reregister_status = -1;
      service_.notify(group);
      std::unique_lock<std::mutex> lock(g_callback_mutex);
      if (!g_callback_cv.wait_for(lock, seconds(2), [&] { return g_callbacks[group] > before; })) {
        ++lost;
        continue;
      }
      lock.unlock();
      if (g_reregister_status != KIV_ST_OK) ++refused;
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(0, lost) << "events of " << kRounds << " rounds lost";
    EXPECT_EQ(0, refused) << "registrations again of " << kRounds << " refused";
    EXPECT_EQ(0, SharedLog::instance().lines_with("The policy stream of group " +
                                                  std::to_string(group) + " ended: "));
    kiv_policy_unregister(handle_, group);
    ++group;
  }
}

// A group whose unregister the server never answers holds back no other group's: a callback that
// then unregisters its own group and registers it again returns at once, and the new registration
// gets every event raised after that, for longer than a call's deadline (10 s), while the
// unanswered call runs out.
TEST_F(PolicyClientTest, UnansweredUnregisterHoldsBackNoOtherGroup) {
  constexpr int kEvents = 60;  // 200 ms apart
  Watchdog watchdog(seconds(90), "An unanswered unregister beside another group's");
  Plan held;
  held.unregister_held = true;
  service_.plan(1, held);
  Plan ends;
  ends.unregister_ends_streams = true;
  service_.plan(2, ends);
  g_unregister_handle = handle_;
  g_unregister_group = 1;
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 1, unregister_callback));
  service_.notify(1);
  ASSERT_TRUE(service_.wait_for_unregister_call(1));
  g_renew_first = 2;
  g_renew_last = 2;
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 2, renew_callback));
  service_.notify(2);
  ASSERT_TRUE(wait_for_callbacks(2, 1));
  EXPECT_LT(g_renew_seconds.load(), 2.0) << "s: the callback waited behind group 1's unregister";
  EXPECT_EQ(0, g_renew_refused.load());
  for (int i = 0; i < kEvents; ++i) {
    service_.notify(2);
    std::this_thread::sleep_for(milliseconds(200));
  }
  wait_for_callbacks(2, 1 + kEvents, seconds(10));
  EXPECT_EQ(kEvents, callbacks_of(2) - 1) << "of " << kEvents << " events reached the registration";
  service_.release_unregisters();
}

// One callback that unregisters many groups and then registers each again, against a server slow
// to answer each unregister: the unregisters are under way at once, each reaches the server and is
// answered before its group's new stream opens, so none ends a new stream, and every new
// registration gets its event.
TEST_F(PolicyClientTest, ManyGroupsRenewedInACallbackKeepTheServersOrder) {
  struct Row {
    const char* name;
    uint32_t first;
    uint32_t groups;
    int unregister_delay;  // ms
  };
  const Row rows[] = {{"12 groups, 1 s for each unregister", 1, 12, 1000},
                      {"64 groups, 500 ms for each unregister", 101, 64, 500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Watchdog watchdog(seconds(90), "Many groups renewed in a callback");
    const uint32_t last = row.first + row.groups - 1;
    const uint32_t renewing = 1000 + row.first;
    for (uint32_t group = row.first; group <= last; ++group) {
      Plan plan;
      plan.unregister_ends_streams = true;
      plan.unregister_delay = row.unregister_delay;
      service_.plan(group, plan);
      ASSERT_EQ(KIV_ST_OK, reg(group));
    }
    g_unregister_handle = handle_;
    g_renew_first = row.first;
    g_renew_last = last;
    ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, renewing, renew_callback));
    service_.notify(renewing);
    ASSERT_TRUE(wait_for_callbacks(renewing, 1));
    EXPECT_EQ(0, g_renew_refused.load());
    RecordProperty(std::string("renewing_seconds_") + std::to_string(row.groups),
                   std::to_string(g_renew_seconds.load()));
    std::string out_of_order;
    int never_told = 0;
    for (uint32_t group = row.first; group <= last; ++group) {
      const std::string order = service_.order(group);
      if (order == "RUAR") continue;
      out_of_order += " " + std::to_string(group) + ":" + order;
      if (order.find('U') == std::string::npos) ++never_told;
    }
    EXPECT_EQ("", out_of_order)
        << "(the server saw R a stream, U the unregister, A its answer); " << never_told << " of "
        << row.groups << " unregisters never reached the server";
    for (uint32_t group = row.first; group <= last; ++group) service_.notify(group);
    auto without_event = [&] {
      int n = 0;
      for (uint32_t group = row.first; group <= last; ++group) n += callbacks_of(group) < 1;
      return n;
    };
    eventually([&] { return without_event() == 0; });
    EXPECT_EQ(0, without_event()) << "of " << row.groups << " new registrations got no event";
    EXPECT_EQ(0, SharedLog::instance().lines_with(" ended: ")) << "new streams ended";
    EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, renewing));
    {
      std::lock_guard<std::mutex> lock(g_callback_mutex);
      g_callbacks.clear();
    }
    SharedLog::instance().clear();
  }
}

// Unregisters made in one callback that the server all fails write one line between them, not one
// each: the lines about unconfirmed unregisters are rate-limited like the connection's others, and
// written with the connection's lock released.
TEST_F(PolicyClientTest, UnconfirmedUnregistersInACallbackAreNotLoggedEach) {
  constexpr uint32_t kGroups = 64;
  constexpr uint32_t kUnregistering = 1000;
  Watchdog watchdog(seconds(60), "Unconfirmed unregisters in a callback");
  LockProbe probe(handle_);
  for (uint32_t group = 1; group <= kGroups; ++group) {
    Plan plan;
    plan.unregister_code = grpc::StatusCode::UNAVAILABLE;
    service_.plan(group, plan);
    ASSERT_EQ(KIV_ST_OK, reg(group));
  }
  g_unregister_handle = handle_;
  g_unregister_up_to = kGroups;
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, kUnregistering, unregister_all_callback));
  service_.notify(kUnregistering);
  ASSERT_TRUE(wait_for_callbacks(kUnregistering, 1));
  EXPECT_EQ(static_cast<int>(KIV_ST_OK), g_unregister_status.load());
  // A group registered again opens its stream only once its unregister is answered and logged.
  for (uint32_t group = 1; group <= kGroups; ++group) EXPECT_EQ(KIV_ST_OK, reg(group));
  SharedLog& log = SharedLog::instance();
  EXPECT_EQ(1, log.lines_with("The server did not confirm the unregister of group"));
  EXPECT_EQ(1, log.lines_with("UnRegisterPolicy failed: "));
  EXPECT_GE(probe.probes(), 2);
  EXPECT_EQ("", probe.lines_under_lock());
}

// A callback that unregisters its group and registers another, against a server that never
// answers UnRegisterPolicy: the unregisters in flight cost no thread each, and the readers of
// their streams do not grow past the bound on unregisters in flight (64 per connection).
TEST_F(PolicyClientTest, UnregistersInCallbacksCostNoThreadEach) {
  constexpr uint32_t kGroups = 300;
  // Readers of the streams whose unregister is in flight, and some slack for readers of ended
  // streams still on their way out.
  constexpr int kMostNewThreads = 64 + 32;
  Watchdog watchdog(seconds(60), "Unregisters in callbacks against a server that never answers");
  for (uint32_t group = 1; group <= kGroups; ++group) {
    Plan plan = plan_of(kOldServer);
    plan.unregister_held = true;
    service_.plan(group, plan);
  }
  g_unregister_handle = handle_;
  g_last_group = kGroups;
  const int before = threads_named_like_the_program();
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 1, next_group_callback));
  const bool reached = wait_for_callbacks(kGroups, 1);
  const int grown = threads_named_like_the_program() - before;
  service_.release_unregisters();
  ASSERT_TRUE(reached) << "the callbacks did not reach group " << kGroups;
  EXPECT_LE(grown, kMostNewThreads) << "threads more after " << kGroups
                                    << " unregisters in callbacks";
  RecordProperty("threads_grown", grown);
}

// The line about an unregister in a callback that the server is not told of is written after the
// connection's lock is released: when the thread that tells the server cannot start, and past the
// bound on unregisters waiting for the server's answer (64 per connection). The stream is ended
// instead, and the unregister answers OK.
TEST_F(PolicyClientTest, UntoldUnregisterLineIsNotWrittenUnderTheLock) {
  struct Row {
    const char* name;
    uint32_t groups;      // unregistered in one callback, the last not told
    int failing_start;    // the thread start from the callback on that fails, 0 for none
  };
  const Row rows[] = {{"no thread to tell the server", 1, 1},
                      {"past the bound on unregisters waiting", 65, 0}};
  constexpr uint32_t kUnregistering = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Watchdog watchdog(seconds(60), "Unregisters the server is not told of");
    service_.hold_unregisters();
    LockProbe probe(handle_);
    for (uint32_t group = 1; group <= row.groups; ++group) {
      Plan plan;
      plan.unregister_held = true;
      service_.plan(group, plan);
      ASSERT_EQ(KIV_ST_OK, reg(group));
    }
    g_unregister_up_to = row.groups;
    g_unregister_handle = handle_;
    g_unregister_status = -1;
    ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, kUnregistering, unregister_all_callback));
    g_thread_starts_until_failure = row.failing_start;
    service_.notify(kUnregistering);
    ASSERT_TRUE(wait_for_callbacks(kUnregistering, 1));
    g_thread_starts_until_failure = 0;
    SharedLog& log = SharedLog::instance();
    EXPECT_TRUE(eventually([&] {
      return log.has("unregister of group " + std::to_string(row.groups)) &&
             log.has("its stream is ended instead.");
    }));
    EXPECT_EQ("", probe.lines_under_lock());
    EXPECT_EQ(static_cast<int>(KIV_ST_OK), g_unregister_status.load());
    service_.release_unregisters();
    EXPECT_EQ(KIV_ST_OK, kiv_disconnect(handle_));
    ASSERT_EQ(KIV_ST_OK, connect());
    {
      std::lock_guard<std::mutex> lock(g_callback_mutex);
      g_callbacks.clear();
    }
    SharedLog::instance().clear();
  }
}

// Disconnecting cancels the unregisters callbacks made that the server has not answered, one or
// as many as may be under way at once, and returns without waiting for the server.
TEST_F(PolicyClientTest, DisconnectCancelsTheUnregistersUnderWay) {
  struct Row {
    const char* name;
    uint32_t first;
    uint32_t groups;
  };
  const Row rows[] = {{"one unregister under way", 1, 1}, {"64 under way at once", 101, 64}};
  constexpr uint32_t kUnregistering = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Watchdog watchdog(seconds(60), "A disconnect behind unregisters under way");
    service_.hold_unregisters();
    const uint32_t last = row.first + row.groups - 1;
    for (uint32_t group = row.first; group <= last; ++group) {
      Plan held;
      held.unregister_held = true;
      service_.plan(group, held);
      ASSERT_EQ(KIV_ST_OK, reg(group));
    }
    g_unregister_handle = handle_;
    // From group 1 on: those not registered here answer so, and the server hears nothing of them.
    g_unregister_up_to = last;
    ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, kUnregistering, unregister_all_callback));
    service_.notify(kUnregistering);
    for (uint32_t group = row.first; group <= last; ++group) {
      ASSERT_TRUE(service_.wait_for_unregister_call(group)) << "group " << group;
    }
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(KIV_ST_OK, kiv_disconnect(handle_));
    handle_ = nullptr;
    EXPECT_LT(seconds_since(start), 2.0) << "s: the disconnect waited for the server's answer";
    service_.release_unregisters();
    ASSERT_EQ(KIV_ST_OK, connect());
  }
}

// A callback that throws does not end the process: the exception stays in the library, which
// writes one line about it however often it happens and goes on delivering.
TEST_F(PolicyClientTest, ThrowingCallbackDoesNotStopDelivery) {
  struct Row {
    const char* name;
    bool non_standard;
    const char* said;
  };
  const Row rows[] = {{"a standard exception", false, "threw: the callback failed"},
                      {"an exception of no standard type", true, "threw an exception of no "
                                                                 "standard type"}};
  uint32_t group = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_throw_non_standard = row.non_standard;
    ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, group, throwing_callback));
    service_.notify(group, 3);
    EXPECT_TRUE(wait_for_callbacks(group, 3));
    EXPECT_EQ(1, SharedLog::instance().lines_with("The policy callback of group " +
                                                  std::to_string(group) + " " + row.said));
    EXPECT_EQ(KIV_ST_OK, kiv_policy_unregister(handle_, group));
    ++group;
  }
}

}  // namespace
