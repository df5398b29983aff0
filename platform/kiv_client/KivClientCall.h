// How the client makes one unary call and reads its status: fail-fast, with a deadline, and
// only the service's own status codes passed on. Stateless; safe from any thread.
#ifndef KIV_CLIENT_KIVCLIENTCALL_H_
#define KIV_CLIENT_KIVCLIENTCALL_H_

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "kiv/kiv.h"
#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

// Long enough for a loaded server, short enough that a server that never answers shows up as a
// client error rather than a hang.
constexpr std::chrono::seconds kCallDeadline(10);

// A transport failure is the client's error; a method the server does not have is not supported.
inline kiv_status_t unary_status(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) return KIV_ST_NOT_SUPPORTED;
  return KIV_ST_CLIENT_ERROR;
}

// A status a reply carries, kept only when it is one of the service's codes.
inline kiv_status_t reply_status(uint32_t status) {
  if (status <= KIV_ST_FLDGROUP_NOT_FOUND || status == KIV_ST_UNKNOWN_ERROR) {
    return static_cast<kiv_status_t>(status);
  }
  return KIV_ST_UNKNOWN_ERROR;
}

// Runs one unary call (call(context) issues it into reply) and gives the call's or the reply's
// status.
template <typename Reply, typename Call>
kiv_status_t unary(const char* method, Reply* reply, Call call) {
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  grpc::Status status = call(&context);
  if (!status.ok()) {
    KIV_LOG(1, method << " failed: " << status.error_message() << " (code "
                      << static_cast<int>(status.error_code()) << ")");
    return unary_status(status);
  }
  return reply_status(reply->status());
}

}  // namespace kiv
}  // namespace jov

#endif  // KIV_CLIENT_KIVCLIENTCALL_H_
