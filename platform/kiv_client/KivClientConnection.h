// One client connection to the service: its channel and stub, the unary queries that the entry
// points forward, each with a deadline and every reply checked before the caller's record is
// written, and the connection's policy registrations. The channel connects lazily, so an address
// where nobody listens fails on first use, and it pings an idle peer, so a connection that died
// half-open ends the streams on it instead of leaving them waiting forever. Thread-safe: the stub holds no state of ours and the
// queries take no lock; the registrations guard their own state.
#ifndef KIV_CLIENT_KIVCLIENTCONNECTION_H_
#define KIV_CLIENT_KIVCLIENTCONNECTION_H_

#include <memory>
#include <string>

#include "KivPolicyRegistrations.h"
#include "kiv.grpc.pb.h"
#include "kiv/kiv.h"

namespace jov {
namespace kiv {

class KivClientConnection {
 public:
  explicit KivClientConnection(const std::string& address);
  ~KivClientConnection();
  KivClientConnection(const KivClientConnection&) = delete;
  KivClientConnection& operator=(const KivClientConnection&) = delete;

  // gpu_ids holds KIV_MAX_NUM_DEVICES entries, ids KIV_MAX_NUM_GROUPS; a longer list is refused
  // with KIV_ST_MAX_LIMIT and the count is left as it was.
  kiv_status_t device_get_all(uint32_t* gpu_ids, uint32_t* count);
  kiv_status_t group_get_all_ids(kiv_gpu_group_t* ids, uint32_t* count);
  kiv_status_t group_field_get_all_ids(kiv_field_grp_t* ids, uint32_t* count);
  // Refuses more GPUs or processes than kiv_job_info_t holds with KIV_ST_BAD_PARAMETER, leaving
  // the record as it was; otherwise clears the whole record before filling it.
  kiv_status_t job_get_stats(const char* job_id, kiv_job_info_t* info);
  // policies holds KIV_MAX_NUM_POLICIES entries; a longer list, or a policy whose condition or
  // action this client does not know, is refused with KIV_ST_BAD_PARAMETER.
  kiv_status_t policy_get(kiv_gpu_group_t group_id, uint32_t* count, kiv_policy_t* policies);

  kiv_status_t policy_register(kiv_gpu_group_t group_id, kiv_policy_register_callback callback) {
    return policies_.register_group(group_id, callback);
  }
  kiv_status_t policy_unregister(kiv_gpu_group_t group_id) {
    return policies_.unregister_group(group_id);
  }
  // The calling thread runs policy callbacks (of any connection): no connection can be closed
  // from there, since closing joins threads and a callback waits for none.
  static bool in_policy_callback() { return KivPolicyRegistrations::in_callback(); }

  // Ends the connection's use and joins its threads. Idempotent.
  void close() { policies_.close(); }

 private:
  const std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::kiv::KivAPI::Stub> stub_;
  KivPolicyRegistrations policies_;  // uses stub_, so it goes first
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_CLIENT_KIVCLIENTCONNECTION_H_
