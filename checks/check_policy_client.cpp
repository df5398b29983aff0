// The client library's policy registration held to the admission protocol: a scripted fake
// server answers each GPU group's RegisterPolicy as its plan says (admit, reject, stay silent,
// predate admission, or answer late), and the cases time how long a registration waits and
// check what it answers, what reaches the callbacks and how unregister and disconnect end a
// waiting registration. KIV_TEST_STRESS repeats the disconnect case 20 times.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kiv.grpc.pb.h"
#include "kiv/kiv.h"
#include "kiv_lib/kiv_common.h"
#include "log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kSlice = milliseconds(10);
constexpr int kThermal = ::kiv::PolicyCondition_Type_COND_THERMAL;

enum Answer {
  kAdmit = 0,
  kSilent = 1,
  kOldServer = 2,
  kReject = 3,
  kRejectLater = 4,
  kAdmitLater = 5,
  kAdmitOnUnregister = 6,
};

struct Plan {
  Answer answer = kAdmit;
  grpc::StatusCode code = grpc::StatusCode::OK;
  int delay = 0;                   // milliseconds
  int first_condition = kThermal;  // condition type of the first notification a call streams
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

  void notify(uint32_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++notifications_[group];
    cv_.notify_all();
  }

  bool wait_for_calls(uint32_t group, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_[group] >= count; });
  }

  void allow_again(uint32_t group) {
    std::lock_guard<std::mutex> lock(mutex_);
    unregistered_[group] = false;
    admitted_on_unregister_[group] = false;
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      plan = plans_[group];
      ++calls_[group];
      sent = notifications_[group];
      cv_.notify_all();
    }
    const Clock::time_point start = Clock::now();
    auto cancelled_before_delay = [&] {
      while (seconds_since(start) * 1000 < plan.delay) {
        if (context->IsCancelled()) return true;
        std::this_thread::sleep_for(kSlice);
      }
      return false;
    };
    int condition = plan.first_condition;
    switch (plan.answer) {
      case kAdmit:
        admit(context, writer);
        break;
      case kSilent:
        while (!context->IsCancelled()) std::this_thread::sleep_for(kSlice);
        return grpc::Status::CANCELLED;
      case kOldServer:
        if (!writer->Write(notification(group, condition))) return grpc::Status::OK;
        condition = kThermal;
        break;
      case kReject:
        return grpc::Status(plan.code, "rejected");
      case kRejectLater:
        if (cancelled_before_delay()) return grpc::Status::CANCELLED;
        return grpc::Status(plan.code, "rejected late");
      case kAdmitLater:
        if (cancelled_before_delay()) return grpc::Status::CANCELLED;
        admit(context, writer);
        break;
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
      if (notifications_[group] > sent) {
        lock.unlock();
        const bool written = writer->Write(notification(group, condition));
        condition = kThermal;
        lock.lock();
        ++sent;
        if (!written) return grpc::Status::OK;
      } else {
        cv_.wait_for(lock, kSlice);
      }
    }
  }

  grpc::Status UnRegisterPolicy(grpc::ServerContext*, const ::kiv::UnRegisterPolicyRequest* request,
                                ::kiv::UnRegisterPolicyResponse* reply) override {
    const uint32_t group = request->group_id();
    std::unique_lock<std::mutex> lock(mutex_);
    unregistered_[group] = true;
    cv_.notify_all();
    if (plans_[group].answer == kAdmitOnUnregister) {
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return admitted_on_unregister_[group]; });
      lock.unlock();
      // The admission reaches the client while its unregister call is still open.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    reply->set_status(0);
    return grpc::Status::OK;
  }

 private:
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

int unregister_callback(kiv_policy_callback_response_t* response) {
  const uint32_t group = g_unregister_group.exchange(0);
  if (group != 0) g_unregister_status = kiv_policy_unregister(g_unregister_handle, group);
  return callback(response);
}

bool g_release_callbacks = false;  // under g_callback_mutex: blocking_callback may return

// Counts like callback, then holds the delivery thread until released (at most 30 s).
int blocking_callback(kiv_policy_callback_response_t* response) {
  callback(response);
  std::unique_lock<std::mutex> lock(g_callback_mutex);
  g_callback_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_release_callbacks; });
  return 0;
}

void release_callbacks() {
  std::lock_guard<std::mutex> lock(g_callback_mutex);
  g_release_callbacks = true;
  g_callback_cv.notify_all();
}

bool wait_for_callbacks(uint32_t group, int count) {
  std::unique_lock<std::mutex> lock(g_callback_mutex);
  return g_callback_cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return g_callbacks[group] >= count; });
}

class PolicyClientTest : public ::testing::Test {
 protected:
  kiv_status_t connect() {
    return kiv_connect(address_.c_str(), &handle_, nullptr, nullptr, nullptr);
  }

  kiv_status_t reg(uint32_t group) { return kiv_policy_register(handle_, group, callback); }

  void SetUp() override {
    static int sequence = 0;
    {
      std::lock_guard<std::mutex> lock(g_callback_mutex);
      g_callbacks.clear();
      g_last_condition.clear();
      g_release_callbacks = false;
    }
    g_unregister_handle = nullptr;
    g_unregister_group = 0;
    g_unregister_status = -1;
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

  std::string address_;
  FakePolicyService service_;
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
  LogCapture log;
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
// makes it nor leaves the group taken.
TEST_F(PolicyClientTest, CallbackUnregistersItsOwnGroup) {
  g_unregister_handle = handle_;
  g_unregister_group = 1;
  ASSERT_EQ(KIV_ST_OK, kiv_policy_register(handle_, 1, unregister_callback));
  service_.notify(1);
  ASSERT_TRUE(wait_for_callbacks(1, 1));
  EXPECT_EQ(static_cast<int>(KIV_ST_OK), g_unregister_status.load());
  service_.allow_again(1);
  ASSERT_EQ(KIV_ST_OK, reg(1));
  service_.notify(1);
  EXPECT_TRUE(wait_for_callbacks(1, 2));
}

// A notification whose condition the client does not know is dropped, not cast into the
// caller's record; the next one still arrives.
TEST_F(PolicyClientTest, UnknownConditionIsNotDelivered) {
  Plan plan;
  plan.first_condition = KIV_POLICY_COND_MAX;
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

}  // namespace
