// The client library's entry table: the registry of connections keyed by the opaque handle, and
// the entry points the bootstrap library forwards to. A handle is a number the registry hands
// out and never reuses, so an unknown, closed or null handle is refused without being
// dereferenced. g_mutex guards the registry and is never held across an RPC or a join; it is
// taken before a connection's own lock. A connection cannot be closed from one of its own policy
// callbacks (closing joins the thread that runs them): that is refused with KIV_ST_CONFLICT.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KivClientConnection.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivClientTable.h"

using jov::kiv::KivClientConnection;

namespace {

using ConnectionPtr = std::shared_ptr<KivClientConnection>;

std::mutex g_mutex;
bool g_initialized = false;
uintptr_t g_next_handle = 1;
std::map<uintptr_t, ConnectionPtr> g_connections;

uintptr_t key_of(kiv_handle_t handle) { return reinterpret_cast<uintptr_t>(handle); }

ConnectionPtr find(kiv_handle_t handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_connections.find(key_of(handle));
  return it == g_connections.end() ? nullptr : it->second;
}

bool given(const char* text) { return text != nullptr && text[0] != '\0'; }

kiv_status_t client_init(uint64_t /*flags*/) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_initialized = true;
  return KIV_ST_OK;
}

kiv_status_t client_shutdown() {
  std::map<uintptr_t, ConnectionPtr> closing;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& entry : g_connections) {
      if (entry.second->on_callback_thread()) return KIV_ST_CONFLICT;
    }
    closing.swap(g_connections);
    g_initialized = false;
  }
  for (auto& entry : closing) entry.second->close();
  return KIV_ST_OK;
}

kiv_status_t client_connect(const char* address, kiv_handle_t* handle, const char* opt1,
                            const char* opt2, const char* opt3) {
  if (address == nullptr || address[0] == '\0' || handle == nullptr) return KIV_ST_BAD_PARAMETER;
  // Credentials this client cannot use are refused rather than silently dropped for an
  // unprotected channel.
  if (given(opt1) || given(opt2) || given(opt3)) return KIV_ST_NOT_SUPPORTED;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_initialized) return KIV_ST_CLIENT_ERROR;
  }
  auto connection = std::make_shared<KivClientConnection>(address);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialized) return KIV_ST_CLIENT_ERROR;
  uintptr_t key = g_next_handle++;
  g_connections.emplace(key, std::move(connection));
  *handle = reinterpret_cast<kiv_handle_t>(key);
  return KIV_ST_OK;
}

kiv_status_t client_disconnect(kiv_handle_t handle) {
  ConnectionPtr connection;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_connections.find(key_of(handle));
    if (it == g_connections.end()) return KIV_ST_INVALID_HANDLER;
    if (it->second->on_callback_thread()) return KIV_ST_CONFLICT;
    connection = std::move(it->second);
    g_connections.erase(it);
  }
  connection->close();
  return KIV_ST_OK;
}

kiv_status_t client_device_get_all(kiv_handle_t handle, uint32_t* gpu_ids, uint32_t* count) {
  ConnectionPtr connection = find(handle);
  if (!connection) return KIV_ST_INVALID_HANDLER;
  return connection->device_get_all(gpu_ids, count);
}

kiv_status_t client_group_get_all_ids(kiv_handle_t handle, kiv_gpu_group_t* ids,
                                      uint32_t* count) {
  ConnectionPtr connection = find(handle);
  if (!connection) return KIV_ST_INVALID_HANDLER;
  return connection->group_get_all_ids(ids, count);
}

kiv_status_t client_group_field_get_all_ids(kiv_handle_t handle, kiv_field_grp_t* ids,
                                            uint32_t* count) {
  ConnectionPtr connection = find(handle);
  if (!connection) return KIV_ST_INVALID_HANDLER;
  return connection->group_field_get_all_ids(ids, count);
}

kiv_status_t client_job_get_stats(kiv_handle_t handle, const char* job_id, kiv_job_info_t* info) {
  ConnectionPtr connection = find(handle);
  if (!connection) return KIV_ST_INVALID_HANDLER;
  return connection->job_get_stats(job_id, info);
}

kiv_status_t client_policy_get(kiv_handle_t handle, kiv_gpu_group_t group_id, uint32_t* count,
                               kiv_policy_t* policies) {
  ConnectionPtr connection = find(handle);
  if (!connection) return KIV_ST_INVALID_HANDLER;
  return connection->policy_get(group_id, count, policies);
}

kiv_status_t client_policy_register(kiv_handle_t handle, kiv_gpu_group_t group_id,
                                    kiv_policy_register_callback callback) {
  ConnectionPtr connection = find(handle);
  if (!connection) return KIV_ST_INVALID_HANDLER;
  return connection->policy_register(group_id, callback);
}

kiv_status_t client_policy_unregister(kiv_handle_t handle, kiv_gpu_group_t group_id) {
  ConnectionPtr connection = find(handle);
  if (!connection) return KIV_ST_INVALID_HANDLER;
  return connection->policy_unregister(group_id);
}

const KivClientTable kTableV1 = {
    KIV_CLIENT_TABLE_VERSION,
    sizeof(KivClientTable),
    client_init,
    client_shutdown,
    client_connect,
    client_disconnect,
    client_device_get_all,
    client_group_get_all_ids,
    client_group_field_get_all_ids,
    client_job_get_stats,
    client_policy_get,
    client_policy_register,
    client_policy_unregister,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KivClientTable* kivclient_entry_table(
    uint32_t version) {
  return version == KIV_CLIENT_TABLE_VERSION ? &kTableV1 : nullptr;
}
