// The client library's entry table: the registry of connections keyed by the opaque handle, and
// the entry points the bootstrap library forwards to. A handle is a number the registry hands
// out and never reuses, so an unknown, closed or null handle is refused without being
// dereferenced. g_mutex guards the registry and is never held across an RPC or a join; it is
// taken before a connection's own lock. No connection can be closed from a policy callback of
// any connection (closing joins threads, and two callbacks closing each other's connections
// would wait for each other): kiv_disconnect and kiv_shutdown answer KIV_ST_CONFLICT there. Every
// entry point is thread-safe, and no exception leaves one.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "KivClientConnection.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivClientTable.h"
#include "kiv_lib/KivLogger.h"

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
    if (KivClientConnection::in_policy_callback()) return KIV_ST_CONFLICT;
    std::lock_guard<std::mutex> lock(g_mutex);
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
    if (KivClientConnection::in_policy_callback()) return KIV_ST_CONFLICT;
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

// The status of the exception that an entry point let out, which is logged: a thread that
// cannot start or memory that cannot be had is a shortage of resources. Never throws.
kiv_status_t status_of(const std::exception_ptr& exception) noexcept {
  kiv_status_t status = KIV_ST_UNKNOWN_ERROR;
  const char* what = "an exception of no standard type";
  try {
    std::rethrow_exception(exception);
  } catch (const std::bad_alloc& error) {
    status = KIV_ST_INSUFF_RESOURCES;
    what = error.what();
  } catch (const std::system_error& error) {
    status = KIV_ST_INSUFF_RESOURCES;
    what = error.what();
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  try {
    KIV_LOG(0, "A client call failed: " << what << ".");
  } catch (...) {
  }
  return status;
}

// Forwards to an entry point and turns whatever it throws into a status, so no exception
// unwinds into the caller's C frames.
template <auto Entry>
struct Guarded;

template <typename... Args, kiv_status_t (*Entry)(Args...)>
struct Guarded<Entry> {
  static kiv_status_t call(Args... args) noexcept {
    try {
      return Entry(args...);
    } catch (...) {
      return status_of(std::current_exception());
    }
  }
};

const KivClientTable kTableV1 = {
    KIV_CLIENT_TABLE_VERSION,
    sizeof(KivClientTable),
    Guarded<client_init>::call,
    Guarded<client_shutdown>::call,
    Guarded<client_connect>::call,
    Guarded<client_disconnect>::call,
    Guarded<client_device_get_all>::call,
    Guarded<client_group_get_all_ids>::call,
    Guarded<client_group_field_get_all_ids>::call,
    Guarded<client_job_get_stats>::call,
    Guarded<client_policy_get>::call,
    Guarded<client_policy_register>::call,
    Guarded<client_policy_unregister>::call,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KivClientTable* kivclient_entry_table(
    uint32_t version) {
  return version == KIV_CLIENT_TABLE_VERSION ? &kTableV1 : nullptr;
}
