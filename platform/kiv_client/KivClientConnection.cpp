/*
 * Turns the client's C-style queries into calls on one channel. The constructor opens the channel
 * to the address with keepalive pings, makes the stub on it and hands that stub to policies_; each
 * member is built from the one before it, so the class must declare them in that order. Each query
 * checks the caller's pointers, runs one call through unary(), and returns at once on any status
 * but KIV_ST_OK. It then checks the reply against fixed limits before writing into the caller's
 * structures. The destructor calls close().
 */
#include "KivClientConnection.h"

#include <cstring>

#include "KivClientCall.h"
#include "kiv_lib/KivLogger.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

namespace {

// Copies a list of identifiers counted by its entries, refusing one longer than the caller holds.
kiv_status_t copy_ids(const char* what, const google::protobuf::RepeatedField<uint32_t>& ids,
                      uint32_t capacity, uint32_t* out, uint32_t* count) {
  // ids.size() is never negative, so the cast keeps its value. With 5 ids and a capacity of 4, the
  // result is KIV_ST_MAX_LIMIT, and neither out nor *count is touched.
  if (static_cast<uint32_t>(ids.size()) > capacity) {
    KIV_LOG(0, "The reply lists " << ids.size() << " " << what << "; at most " << capacity
                                  << " are accepted.");
    return KIV_ST_MAX_LIMIT;
  }
  // out must hold capacity entries; only the first ids.size() are written.
  for (int i = 0; i < ids.size(); ++i) out[i] = ids.Get(i);
  *count = static_cast<uint32_t>(ids.size());
  return KIV_ST_OK;
}

void copy_usage(const ::kiv::GpuUsageInfo& from, kiv_gpu_usage_info_t* to) {
  to->gpu_id = from.gpu_id();
  to->start_time = from.start_time();
  to->end_time = from.end_time();
  to->energy_consumed = from.energy_consumed();
}

// Both ends of the range are accepted.
bool known_condition(int type) {
  return type >= KIV_POLICY_COND_FIRST && type <= KIV_POLICY_COND_LAST;
}

// Any other action value, even one the server sends, is refused by policy_get.
bool known_action(uint32_t action) {
  return action == KIV_POLICY_ACTION_NONE || action == KIV_POLICY_ACTION_GPU_RESET;
}

// A policy stream may carry nothing for hours, so without pings a peer that vanished without a
// word (a host that lost power, a dropped route) would leave it waiting forever. Servers accept
// pings without data between them every five minutes by default; more often would be refused.
constexpr int kKeepaliveTimeMs = 5 * 60 * 1000;
// A ping left unanswered for 20 seconds closes the connection, so the stream fails instead of
// waiting.
constexpr int kKeepaliveTimeoutMs = 20 * 1000;

std::shared_ptr<grpc::Channel> open_channel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // Keep pinging however long the stream stays quiet.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The channel uses no TLS; the address is used as given.
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

KivClientConnection::KivClientConnection(const std::string& address)
    : address_(address),
      channel_(open_channel(address)),
      stub_(::kiv::KivAPI::NewStub(channel_)),
      policies_(stub_.get()) {}

KivClientConnection::~KivClientConnection() { close(); }

kiv_status_t KivClientConnection::device_get_all(uint32_t* gpu_ids, uint32_t* count) {
  if (gpu_ids == nullptr || count == nullptr) return KIV_ST_BAD_PARAMETER;
  ::kiv::Empty request;
  ::kiv::GetAllDevicesResponse reply;
  // The lambda captures request and reply by reference, so the stub writes into the reply that
  // copy_ids reads next.
  kiv_status_t status = unary("GetAllDevices", &reply, [&](grpc::ClientContext* context) {
    return stub_->GetAllDevices(context, request, &reply);
  });
  if (status != KIV_ST_OK) return status;
  // gpu_ids must have room for KIV_MAX_NUM_DEVICES entries; a longer list gives KIV_ST_MAX_LIMIT.
  return copy_ids("devices", reply.gpus(), KIV_MAX_NUM_DEVICES, gpu_ids, count);
}

kiv_status_t KivClientConnection::group_get_all_ids(kiv_gpu_group_t* ids, uint32_t* count) {
  if (ids == nullptr || count == nullptr) return KIV_ST_BAD_PARAMETER;
  ::kiv::Empty request;
  ::kiv::GetGroupAllIdsResponse reply;
  kiv_status_t status = unary("GetGroupAllIds", &reply, [&](grpc::ClientContext* context) {
    return stub_->GetGroupAllIds(context, request, &reply);
  });
  if (status != KIV_ST_OK) return status;
  return copy_ids("groups", reply.group_ids(), KIV_MAX_NUM_GROUPS, ids, count);
}

kiv_status_t KivClientConnection::group_field_get_all_ids(kiv_field_grp_t* ids, uint32_t* count) {
  if (ids == nullptr || count == nullptr) return KIV_ST_BAD_PARAMETER;
  ::kiv::Empty request;
  ::kiv::GetFieldGroupAllIdsResponse reply;
  kiv_status_t status = unary("GetFieldGroupAllIds", &reply, [&](grpc::ClientContext* context) {
    return stub_->GetFieldGroupAllIds(context, request, &reply);
  });
  if (status != KIV_ST_OK) return status;
  return copy_ids("field groups", reply.field_group_ids(), KIV_MAX_NUM_GROUPS, ids, count);
}

kiv_status_t KivClientConnection::job_get_stats(const char* job_id, kiv_job_info_t* info) {
  if (job_id == nullptr || info == nullptr) return KIV_ST_BAD_PARAMETER;
  // strnlen reads at most KIV_MAX_STR_LENGTH bytes, so an unterminated buffer is not overrun. A
  // result equal to the limit means no terminator was found; with a limit of 8, a 7-character id
  // passes and an 8-character one is refused.
  if (strnlen(job_id, KIV_MAX_STR_LENGTH) == KIV_MAX_STR_LENGTH) return KIV_ST_BAD_PARAMETER;
  ::kiv::GetJobStatsRequest request;
  request.set_job_id(job_id);
  ::kiv::GetJobStatsResponse reply;
  kiv_status_t status = unary("GetJobStats", &reply, [&](grpc::ClientContext* context) {
    return stub_->GetJobStats(context, request, &reply);
  });
  if (status != KIV_ST_OK) return status;
  // Checked before the memset, so on failure *info keeps what the caller had. An oversized list
  // gives BAD_PARAMETER here, not MAX_LIMIT as in copy_ids.
  if (reply.gpus_size() > KIV_MAX_NUM_JOB_GPUS ||
      reply.processes_size() > KIV_MAX_NUM_JOB_PROCESSES) {
    KIV_LOG(0, "The statistics of job " << job_id << " list " << reply.gpus_size() << " GPUs and "
                                        << reply.processes_size() << " processes; a job holds at most "
                                        << KIV_MAX_NUM_JOB_GPUS << " and "
                                        << KIV_MAX_NUM_JOB_PROCESSES << ".");
    return KIV_ST_BAD_PARAMETER;
  }
  // Zeroing first leaves every GPU and process slot past the counts at zero.
  std::memset(info, 0, sizeof(*info));
  copy_usage(reply.summary(), &info->summary);
  info->num_gpus = static_cast<uint32_t>(reply.gpus_size());
  for (int i = 0; i < reply.gpus_size(); ++i) copy_usage(reply.gpus(i), &info->gpus[i]);
  info->num_processes = static_cast<uint32_t>(reply.processes_size());
  for (int i = 0; i < reply.processes_size(); ++i) {
    const ::kiv::KivProcessStatsInfo& from = reply.processes(i);
    kiv_process_status_info_t& to = info->processes[i];
    to.pid = from.pid();
    strncpy_with_null(to.process_name, from.process_name().c_str(), sizeof(to.process_name));
    to.start_time = from.start_time();
    to.stop_time = from.stop_time();
  }
  return KIV_ST_OK;
}

kiv_status_t KivClientConnection::policy_get(kiv_gpu_group_t group_id, uint32_t* count,
                                             kiv_policy_t* policies) {
  if (count == nullptr || policies == nullptr) return KIV_ST_BAD_PARAMETER;
  ::kiv::GetPolicyRequest request;
  request.set_group_id(group_id);
  ::kiv::GetPolicyResponse reply;
  kiv_status_t status = unary("GetPolicy", &reply, [&](grpc::ClientContext* context) {
    return stub_->GetPolicy(context, request, &reply);
  });
  if (status != KIV_ST_OK) return status;
  // Every entry is checked before any is copied, so a bad entry at index 3 leaves the caller's
  // array and count untouched.
  const auto& listed = reply.response().policies();
  // policies must have room for KIV_MAX_NUM_POLICIES entries.
  if (listed.size() > KIV_MAX_NUM_POLICIES) {
    KIV_LOG(0, "The policies of group " << group_id << " number " << listed.size()
                                        << "; at most " << KIV_MAX_NUM_POLICIES
                                        << " are accepted.");
    return KIV_ST_BAD_PARAMETER;
  }
  for (const ::kiv::Policy& policy : listed) {
    if (!known_condition(policy.condition().type()) || !known_action(policy.action())) {
      KIV_LOG(0, "A policy of group " << group_id << " has condition "
                                      << policy.condition().type() << " and action "
                                      << policy.action() << ", which this client does not know.");
      return KIV_ST_BAD_PARAMETER;
    }
  }
  // The casts are only reached after the checks above have refused unknown condition and action
  // values.
  for (int i = 0; i < listed.size(); ++i) {
    policies[i].condition.type =
        static_cast<kiv_policy_condition_type_t>(listed.Get(i).condition().type());
    policies[i].condition.value = listed.Get(i).condition().value();
    policies[i].action = static_cast<kiv_policy_action_t>(listed.Get(i).action());
  }
  *count = static_cast<uint32_t>(listed.size());
  return KIV_ST_OK;
}

}  // namespace kiv
}  // namespace jov
