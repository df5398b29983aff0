// One client connection to the service: its channel and stub, the unary queries that the entry
// points forward, each with a deadline and every reply checked before the caller's record is
// written. The channel connects lazily, so an address where nobody listens fails on first use.
// Thread-safe: the stub is shared and holds no state of ours; the queries take no lock.
#ifndef KIV_CLIENT_KIVCLIENTCONNECTION_H_
#define KIV_CLIENT_KIVCLIENTCONNECTION_H_

#include <memory>
#include <string>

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

  // Ends the connection's use. Idempotent.
  kiv_status_t close();

 private:
  const std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::kiv::KivAPI::Stub> stub_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_CLIENT_KIVCLIENTCONNECTION_H_
