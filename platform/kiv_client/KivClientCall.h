// How the client makes one unary call and reads its status: fail-fast, with a deadline, and
// only the service's own status codes passed on. Stateless; safe from any thread.
#ifndef KIV_CLIENT_KIVCLIENTCALL_H_
#define KIV_CLIENT_KIVCLIENTCALL_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <sstream>
#include <string>

#include "KivServerText.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

// Long enough for a loaded server, short enough that a server that never answers shows up as a
// client error rather than a hang.
constexpr std::chrono::seconds kCallDeadline(10);

// Whether a failed call's status is the server's own word. The framework also answers
// UNIMPLEMENTED by itself, for a call that the server ended OK but whose reply it could not parse;
// the core then recorded no error from the peer, so the context holds no error text.
inline bool said_by_server(const grpc::ClientContext& context) {
  return !context.debug_error_string().empty();
}

// A method the server says it does not have is not supported; every other failure, a reply
// that cannot be parsed among them, is the client's error.
inline kiv_status_t unary_status(const grpc::Status& status, bool by_server) {
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED && by_server) {
    return KIV_ST_NOT_SUPPORTED;
  }
  return KIV_ST_CLIENT_ERROR;
}

// A status a reply carries, kept only when it is one of the service's codes.
inline kiv_status_t reply_status(uint32_t status) {
  if (status <= KIV_ST_FLDGROUP_NOT_FOUND || status == KIV_ST_UNKNOWN_ERROR) {
    return static_cast<kiv_status_t>(status);
  }
  return KIV_ST_UNKNOWN_ERROR;
}

// A unary call's context: fail-fast, with the call deadline.
inline void prepare_unary(grpc::ClientContext* context) {
  context->set_wait_for_ready(false);
  context->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
}

// The status of a finished unary call: the call's own when it failed, otherwise the reply's.
// *failure receives what the log says of a failed call, and is left empty otherwise.
template <typename Reply>
kiv_status_t unary_outcome(const char* method, const grpc::Status& status,
                           const grpc::ClientContext& context, const Reply& reply,
                           std::string* failure) {
  if (status.ok()) return reply_status(reply.status());
  const bool by_server = said_by_server(context);
  std::ostringstream text;
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED && !by_server) {
    text << method << " failed: the reply cannot be parsed";
  } else {
    text << method << " failed: " << printable(status.error_message()) << " (code "
         << static_cast<int>(status.error_code()) << ")";
  }
  *failure = text.str();
  return unary_status(status, by_server);
}

// As unary_outcome, logging a failed call.
template <typename Reply>
kiv_status_t unary_result(const char* method, const grpc::Status& status,
                          const grpc::ClientContext& context, const Reply& reply) {
  std::string failure;
  const kiv_status_t result = unary_outcome(method, status, context, reply, &failure);
  if (!failure.empty()) KIV_LOG(1, failure);
  return result;
}

// Runs one unary call (call(context) issues it into reply) and gives the call's or the reply's
// status.
template <typename Reply, typename Call>
kiv_status_t unary(const char* method, Reply* reply, Call call) {
  grpc::ClientContext context;
  prepare_unary(&context);
  const grpc::Status status = call(&context);
  return unary_result(method, status, context, *reply);
}

}  // namespace kiv
}  // namespace jov

#endif  // KIV_CLIENT_KIVCLIENTCALL_H_
