// Entry points of the runtime diagnostics module. Any thread may call them: runs and destroys
// are serialised by run_mutex; hsa_hold_mutex (taken after run_mutex) guards the module's runtime
// reference and its shared queues. No exception leaves an entry point. A run's callback runs on
// the run's thread with run_mutex held: a run or destroy called from it answers KIV_ST_CONFLICT.
#ifndef KIV_MODULES_KIV_NULB_KIVDIAGNOSTICLIB_H_
#define KIV_MODULES_KIV_NULB_KIVDIAGNOSTICLIB_H_

#include <hsa/hsa.h>

#include <cstddef>
#include <cstdint>

#include "kiv/kiv.h"

extern "C" {

kiv_status_t kiv_diag_init();
// KIV_ST_CONFLICT from a run's callback; otherwise KIV_ST_OK.
kiv_status_t kiv_diag_destroy();
kiv_status_t kiv_diag_test_cases_query(kiv_diag_test_cases_t* test_cases,
                                       uint32_t* test_case_count);
// The outcome of the checks is in *result; the status only refuses bad parameters, and a call
// from a run's callback (KIV_ST_CONFLICT, *result untouched). GPU index g is the g-th GPU agent
// of the runtime's enumeration order.
kiv_status_t kiv_diag_test_case_run(kiv_diag_test_cases_t test_case, uint32_t* gpu_index,
                                    uint32_t gpu_count, const char* config, size_t config_size,
                                    kiv_diag_test_result_t* result, kiv_diag_callback_t* callback);

}  // extern "C"

namespace jov {
namespace kiv {

// The module's shared queue of a GPU agent, created on first use; checks never destroy it.
// HSA_STATUS_ERROR_NOT_INITIALIZED while the module holds no runtime reference.
hsa_status_t AcquireDiagQueue(hsa_agent_t agent, hsa_queue_t** queue);

}  // namespace kiv
}  // namespace jov

#endif  // KIV_MODULES_KIV_NULB_KIVDIAGNOSTICLIB_H_
