// The client library counts a list in a server reply by its entries, never by the count field
// beside it, and refuses a reply that carries more entries than the caller's record holds,
// leaving the caller's record or count as it was. A fake server that overstates every count
// answers; each row of the table runs in a child process (an expected-exit case), so a fault in
// the client cannot spoil the program. The parent starts no gRPC before it forks.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "kiv.grpc.pb.h"
#include "kiv/kiv.h"

namespace {

constexpr uint32_t kGpuId = 7;
constexpr uint32_t kPid = 42;
constexpr uint32_t kUnset = 12345;
constexpr const char* kProcessName = "replied";

// How many entries each reply of the fake carries.
struct Replies {
  int32_t group_ids = 0;
  int32_t processes = 1;
  int32_t gpus = 1;
  int32_t policies = 1;
  int32_t devices = 0;
  int32_t name_length = 0;  // 0: every process is named kProcessName
  int32_t condition = ::kiv::PolicyCondition_Type_COND_THERMAL;
  bool stall = false;       // the device list is never answered
  bool garbled = false;     // process names are not UTF-8, so the job reply cannot be parsed
  bool no_devices = false;  // the server lacks the device list: the generated base answers
  const char* refusal = nullptr;  // the device list fails with this text from the server
};

// A refusal whose text tries to end the client's log line and write one of its own.
constexpr const char* kForgedLine = "0 forged.cpp:1 the server wrote this line";
const std::string kForgingRefusal = std::string("refused\n") + kForgedLine + "\r\x1b[2K";

std::string process_name(const Replies& replies) {
  if (replies.garbled) return "\xff\xfe";
  return replies.name_length == 0 ? kProcessName : std::string(replies.name_length, 'n');
}

// Every count field claims the most the caller's record holds; the lists carry what the case
// asks for.
class OverstatingService final : public ::kiv::KivAPI::Service {
 public:
  explicit OverstatingService(Replies replies) : replies_(replies) {}

  grpc::Status GetAllDevices(grpc::ServerContext* context, const ::kiv::Empty* request,
                             ::kiv::GetAllDevicesResponse* reply) override {
    if (replies_.no_devices) return Service::GetAllDevices(context, request, reply);
    if (replies_.refusal != nullptr) {
      return grpc::Status(grpc::StatusCode::INTERNAL, replies_.refusal);
    }
    if (replies_.stall) {
      // Until the client gives up; bounded so a client without a deadline still ends.
      const auto start = std::chrono::steady_clock::now();
      while (!context->IsCancelled() &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    reply->set_status(KIV_ST_OK);
    for (int32_t i = 0; i < replies_.devices; ++i) reply->add_gpus(i);
    return grpc::Status::OK;
  }

  grpc::Status GetGroupAllIds(grpc::ServerContext*, const ::kiv::Empty*,
                              ::kiv::GetGroupAllIdsResponse* reply) override {
    reply->set_status(KIV_ST_OK);
    for (int32_t i = 0; i < replies_.group_ids; ++i) reply->add_group_ids(i);
    return grpc::Status::OK;
  }

  grpc::Status GetFieldGroupAllIds(grpc::ServerContext*, const ::kiv::Empty*,
                                   ::kiv::GetFieldGroupAllIdsResponse* reply) override {
    reply->set_status(KIV_ST_OK);
    for (int32_t i = 0; i < replies_.group_ids; ++i) reply->add_field_group_ids(i);
    return grpc::Status::OK;
  }

  grpc::Status GetJobStats(grpc::ServerContext*, const ::kiv::GetJobStatsRequest*,
                           ::kiv::GetJobStatsResponse* reply) override {
    reply->set_status(KIV_ST_OK);
    reply->set_num_gpus(KIV_MAX_NUM_JOB_GPUS);
    for (int32_t i = 0; i < replies_.gpus; ++i) reply->add_gpus()->set_gpu_id(kGpuId + i);
    reply->set_num_processes(KIV_MAX_NUM_JOB_PROCESSES);
    for (int32_t i = 0; i < replies_.processes; ++i) {
      ::kiv::KivProcessStatsInfo* process = reply->add_processes();
      process->set_pid(kPid + i);
      process->set_process_name(process_name(replies_));
    }
    return grpc::Status::OK;
  }

  grpc::Status GetPolicy(grpc::ServerContext*, const ::kiv::GetPolicyRequest*,
                         ::kiv::GetPolicyResponse* reply) override {
    reply->set_status(KIV_ST_OK);
    ::kiv::PolicyResponse* response = reply->mutable_response();
    response->set_count(KIV_MAX_NUM_POLICIES);
    for (int32_t i = 0; i < replies_.policies; ++i) {
      ::kiv::PolicyCondition* condition = response->add_policies()->mutable_condition();
      condition->set_type(static_cast<::kiv::PolicyCondition_Type>(replies_.condition));
      condition->set_value(90);
    }
    return grpc::Status::OK;
  }

 private:
  const Replies replies_;
};

// One server and one client connection to it, in the process that builds it.
class Session {
 public:
  explicit Session(Replies replies = Replies()) : service_(replies) {
    std::string address = "unix-abstract:kiv_client_replies_" + std::to_string(getpid());
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_ || kiv_init(0) != KIV_ST_OK ||
        kiv_connect(address.c_str(), &handle_, nullptr, nullptr, nullptr) != KIV_ST_OK) {
      ADD_FAILURE() << "cannot start a server on " << address << " and connect to it";
      handle_ = nullptr;
    }
  }

  ~Session() {
    if (handle_ != nullptr) {
      kiv_disconnect(handle_);
      kiv_shutdown();
    }
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
      server_.reset();
    }
  }

  kiv_handle_t handle() const { return handle_; }

 private:
  OverstatingService service_;
  std::unique_ptr<grpc::Server> server_;
  kiv_handle_t handle_ = nullptr;
};

enum class Call { kJobStats, kPolicies, kIdLists, kDevices };

struct Row {
  const char* name;
  Replies replies;
  Call call;
  kiv_status_t status;  // of every call the row makes
  uint32_t count;       // entries the caller gets (GPUs of a job); kUnset: count left as preset
  uint32_t processes;   // processes of a job
};

Replies with_gpus(int32_t gpus, int32_t processes) {
  Replies replies;
  replies.gpus = gpus;
  replies.processes = processes;
  return replies;
}

Replies with_name_length(int32_t length) {
  Replies replies;
  replies.name_length = length;
  return replies;
}

Replies with_policies(int32_t policies, int32_t condition) {
  Replies replies;
  replies.policies = policies;
  replies.condition = condition;
  return replies;
}

Replies with_group_ids(int32_t group_ids) {
  Replies replies;
  replies.group_ids = group_ids;
  return replies;
}

Replies with_devices(int32_t devices) {
  Replies replies;
  replies.devices = devices;
  return replies;
}

Replies stalled() {
  Replies replies;
  replies.stall = true;
  return replies;
}

Replies garbled() {
  Replies replies;
  replies.garbled = true;
  return replies;
}

Replies refusing() {
  Replies replies;
  replies.refusal = kForgingRefusal.c_str();
  return replies;
}

Replies without_devices() {
  Replies replies;
  replies.no_devices = true;
  return replies;
}

constexpr int32_t kThermal = ::kiv::PolicyCondition_Type_COND_THERMAL;

const Row kRows[] = {
    {"JobStatsCountWhatTheReplyCarries", Replies(), Call::kJobStats, KIV_ST_OK, 1, 1},
    {"JobHoldsSixteenGpusAndSixtyFourProcesses", with_gpus(16, 64), Call::kJobStats, KIV_ST_OK,
     16, 64},
    {"RejectsMoreGpusThanAJobHolds", with_gpus(17, 1), Call::kJobStats, KIV_ST_BAD_PARAMETER,
     kUnset, 0},
    {"RejectsMoreProcessesThanAJobHolds", with_gpus(1, 65), Call::kJobStats,
     KIV_ST_BAD_PARAMETER, kUnset, 0},
    {"BoundsAnOverlongProcessName", with_name_length(300), Call::kJobStats, KIV_ST_OK, 1, 1},
    {"PoliciesCountWhatTheReplyCarries", Replies(), Call::kPolicies, KIV_ST_OK, 1, 0},
    {"HoldsAsManyPoliciesAsKivHolds", with_policies(32, kThermal), Call::kPolicies, KIV_ST_OK,
     32, 0},
    {"RejectsMorePoliciesThanKivHolds", with_policies(33, kThermal), Call::kPolicies,
     KIV_ST_BAD_PARAMETER, kUnset, 0},
    {"RejectsAnUnknownConditionType", with_policies(1, KIV_POLICY_COND_MAX), Call::kPolicies,
     KIV_ST_BAD_PARAMETER, kUnset, 0},
    {"ListsAsManyGroupsAsKivHolds", with_group_ids(64), Call::kIdLists, KIV_ST_OK, 64, 0},
    {"RejectsMoreGroupsThanKivHolds", with_group_ids(65), Call::kIdLists, KIV_ST_MAX_LIMIT,
     kUnset, 0},
    {"ListsAsManyDevicesAsKivHolds", with_devices(128), Call::kDevices, KIV_ST_OK, 128, 0},
    {"RejectsMoreDevicesThanKivHolds", with_devices(129), Call::kDevices, KIV_ST_MAX_LIMIT,
     kUnset, 0},
    {"AReplyThatNeverComesIsAClientError", stalled(), Call::kDevices, KIV_ST_CLIENT_ERROR,
     kUnset, 0},
    // The RPC framework reports a reply it cannot parse as a method the server lacks; only the
    // server's own word makes a call not supported.
    {"AReplyThatCannotBeParsedIsAClientError", garbled(), Call::kJobStats, KIV_ST_CLIENT_ERROR,
     kUnset, 0},
    {"AMethodTheServerLacksIsNotSupported", without_devices(), Call::kDevices,
     KIV_ST_NOT_SUPPORTED, kUnset, 0},
    {"ServerTextCannotForgeALogLine", refusing(), Call::kDevices, KIV_ST_CLIENT_ERROR, kUnset,
     0},
};

// Rows show as their names in failure reports.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

bool all_zero(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Identifiers 0, 1, ... as the fake lists them.
bool counts_up(const uint32_t* ids, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] != i) return false;
  }
  return true;
}

bool check_job_stats(const Row& row, kiv_handle_t handle) {
  static kiv_job_info_t info;
  static kiv_job_info_t before;
  std::memset(&info, 0xA5, sizeof(info));
  before = info;
  kiv_status_t status = kiv_job_get_stats(handle, "job", &info);
  bool ok = status == row.status;
  if (row.status != KIV_ST_OK) {
    ok = ok && std::memcmp(&info, &before, sizeof(info)) == 0;
  } else {
    ok = ok && info.num_gpus == row.count && info.num_processes == row.processes;
    const std::string name = process_name(row.replies).substr(0, KIV_MAX_STR_LENGTH - 1);
    for (uint32_t i = 0; ok && i < row.count; ++i) ok = info.gpus[i].gpu_id == kGpuId + i;
    for (uint32_t i = 0; ok && i < row.processes; ++i) {
      ok = info.processes[i].pid == kPid + i && name == info.processes[i].process_name;
    }
    // Entries beyond those carried read 0, whatever the record held before.
    ok = ok && row.count <= KIV_MAX_NUM_JOB_GPUS && row.processes <= KIV_MAX_NUM_JOB_PROCESSES &&
         all_zero(&info.gpus[row.count],
                  sizeof(info.gpus[0]) * (KIV_MAX_NUM_JOB_GPUS - row.count)) &&
         all_zero(&info.processes[row.processes],
                  sizeof(info.processes[0]) * (KIV_MAX_NUM_JOB_PROCESSES - row.processes));
  }
  if (!ok) {
    std::fprintf(stderr, "status %d, %u GPUs, %u processes, record %s\n", status, info.num_gpus,
                 info.num_processes,
                 std::memcmp(&info, &before, sizeof(info)) == 0 ? "untouched" : "written");
  }
  return ok;
}

bool check_policies(const Row& row, kiv_handle_t handle) {
  kiv_policy_t policies[KIV_MAX_NUM_POLICIES] = {};
  uint32_t count = kUnset;
  kiv_status_t status = kiv_policy_get(handle, 1, &count, policies);
  bool ok = status == row.status && count == row.count;
  for (uint32_t i = 0; ok && row.status == KIV_ST_OK && i < row.count; ++i) {
    ok = policies[i].condition.type == KIV_POLICY_COND_THERMAL &&
         policies[i].condition.value == 90 && policies[i].action == KIV_POLICY_ACTION_NONE;
  }
  if (!ok) std::fprintf(stderr, "status %d, %u policies\n", status, count);
  return ok;
}

bool check_id_lists(const Row& row, kiv_handle_t handle) {
  kiv_gpu_group_t groups[KIV_MAX_NUM_GROUPS] = {};
  kiv_field_grp_t field_groups[KIV_MAX_NUM_GROUPS] = {};
  uint32_t group_count = kUnset;
  uint32_t field_group_count = kUnset;
  kiv_status_t group_status = kiv_group_get_all_ids(handle, groups, &group_count);
  kiv_status_t field_group_status =
      kiv_group_field_get_all_ids(handle, field_groups, &field_group_count);
  bool ok = group_status == row.status && field_group_status == row.status &&
            group_count == row.count && field_group_count == row.count;
  if (ok && row.status == KIV_ST_OK) {
    ok = counts_up(groups, row.count) && counts_up(field_groups, row.count);
  }
  if (!ok) {
    std::fprintf(stderr, "status %d, count %u; status %d, count %u\n", group_status, group_count,
                 field_group_status, field_group_count);
  }
  return ok;
}

// The log lines that call() writes to standard output, read back from a scratch file.
template <typename Call>
std::string log_of(Call call) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FILE* scratch = std::tmpfile();
  if (saved < 0 || scratch == nullptr) return "(no scratch file)";
  dup2(fileno(scratch), STDOUT_FILENO);
  call();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  std::rewind(scratch);
  for (int c; (c = std::fgetc(scratch)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(scratch);
  return text;
}

bool check_devices(const Row& row, kiv_handle_t handle) {
  uint32_t devices[KIV_MAX_NUM_DEVICES] = {};
  uint32_t count = kUnset;
  kiv_status_t status = KIV_ST_UNKNOWN_ERROR;
  const std::string log = log_of([&] { status = kiv_device_get_all(handle, devices, &count); });
  std::fputs(log.c_str(), stdout);
  bool ok = status == row.status && count == row.count;
  if (ok && row.status == KIV_ST_OK) ok = counts_up(devices, row.count);
  if (!ok) std::fprintf(stderr, "status %d, %u devices\n", status, count);
  if (row.replies.refusal != nullptr) {
    // The server's words reach the log on the client's own line, without their control bytes.
    const bool forged = log.find(std::string("\n") + kForgedLine) != std::string::npos ||
                        log.compare(0, std::strlen(kForgedLine), kForgedLine) == 0 ||
                        log.find_first_of("\r\x1b") != std::string::npos;
    const bool quoted = log.find(std::string("refused") + kForgedLine) != std::string::npos;
    if (forged || !quoted) {
      std::fprintf(stderr, "server text not kept to one line: %s\n", log.c_str());
    }
    ok = ok && !forged && quoted;
  }
  return ok;
}

bool check_row(const Row& row, kiv_handle_t handle) {
  switch (row.call) {
    case Call::kJobStats: return check_job_stats(row, handle);
    case Call::kPolicies: return check_policies(row, handle);
    case Call::kIdLists: return check_id_lists(row, handle);
    case Call::kDevices: return check_devices(row, handle);
  }
  return false;
}

// The child's whole life: the session is gone before the process ends at once.
[[noreturn]] void run_in_child(const Row& row) {
  bool ok = false;
  {
    Session session(row.replies);
    ok = session.handle() != nullptr && check_row(row, session.handle());
  }
  std::fflush(stderr);
  _exit(ok ? 0 : 1);
}

class KivClientRepliesTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_P(KivClientRepliesTest, Reply) {
  EXPECT_EXIT(run_in_child(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, KivClientRepliesTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
