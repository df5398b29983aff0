#include "kiv_modules/kiv_nulb/KivDiagnosticLib.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "kiv_lib/KivLogger.h"
#include "kiv_lib/kiv_common.h"
#include "kiv_modules/kiv_nulb/ComputeQueueTest.h"
#include "kiv_modules/kiv_nulb/MemoryAccessTest.h"
#include "kiv_modules/kiv_nulb/MemoryTest.h"
#include "kiv_modules/kiv_nulb/common.h"

namespace {

using jov::kiv::SkipException;

bool hsa_held = false;
std::mutex hsa_hold_mutex;  // guards hsa_held and held_queues
std::mutex run_mutex;       // serialises runs and destroys; taken before hsa_hold_mutex
std::map<uint64_t, hsa_queue_t*> held_queues;
// Set while this thread runs a test case. The run's callback runs on it with run_mutex held, so
// a run or destroy from there would wait for itself.
thread_local bool running_here = false;

class RunningHere {
 public:
  RunningHere() { running_here = true; }
  ~RunningHere() { running_here = false; }
  RunningHere(const RunningHere&) = delete;
  RunningHere& operator=(const RunningHere&) = delete;
};

const char kInitFailed[] = "NULb initialization failed.";

std::string hsa_text(hsa_status_t status) {
  std::string text = std::to_string(static_cast<int32_t>(status));
  const char* runtime_text = nullptr;
  try {
    if (hsa_status_string(status, &runtime_text) == HSA_STATUS_SUCCESS && runtime_text != nullptr) {
      text += ' ';
      text += runtime_text;
    }
  } catch (...) {
  }
  return text;
}

// Takes the module's runtime reference unless it holds one. Empty on success, else the text of
// the failure for the run's record.
std::string take_runtime_reference() {
  std::lock_guard<std::mutex> lock(hsa_hold_mutex);
  if (hsa_held) return std::string();
  hsa_status_t status = HSA_STATUS_ERROR;
  try {
    status = hsa_init();
  } catch (const std::exception& e) {
    KIV_LOG(0, "hsa_init() failed: " << e.what());
    return std::string(kInitFailed) + " " + e.what();
  } catch (...) {
    KIV_LOG(0, "hsa_init() failed with an unknown exception");
    return std::string(kInitFailed) + " unknown exception";
  }
  if (status != HSA_STATUS_SUCCESS) {
    KIV_LOG(0, "hsa_init() failed with status " << static_cast<int32_t>(status));
    return std::string(kInitFailed) + " hsa error code: " + hsa_text(status);
  }
  hsa_held = true;
  return std::string();
}

// A failure is never reported as a skip or a pass, nor a skip as a pass.
void raise_status(kiv_diag_test_result_t* result, kiv_diag_result_t status) {
  result->status = std::max(result->status, status);
}

void copy_text(char* dest, const std::string& text) {
  strncpy_with_null(dest, text.c_str(), KIV_DIAG_MAX_MSG_LENGTH);
}

struct RunTexts {
  kiv_diag_test_result_t* result;
  uint32_t gpu;
  std::string info;  // run-wide text
  std::string per;   // the GPU's own text
  // Skip reasons the run-wide text has given already, each with the GPU it was given for.
  std::map<std::string, uint32_t>* reasons_said;
};

// Builds one check, runs body on it and appends its texts; an exception becomes a skip or a
// failure with the check's name. The check is destroyed before this returns, also when it threw.
template <typename Check, typename Body>
void run_check(RunTexts* texts, const char* name, Body body) {
  const std::string gpu = "GPU " + std::to_string(texts->gpu) + " ";
  const char* kind = nullptr;
  std::string what;
  try {
    Check check(texts->gpu);
    body(&check);
    texts->info += check.get_gpu_info();
    texts->per += check.get_per_gpu_info();
    return;
  } catch (const SkipException& e) {
    raise_status(texts->result, KIV_DIAG_RESULT_SKIP);
    texts->per += std::string(name) + " is skipped: " + e.what();
    // The run-wide text has room for a line per GPU only when reasons shared by many GPUs are
    // given once, where they first come; each GPU's own text keeps them. A repeat names that
    // GPU, so that it does not read like a skip that had no reasons.
    std::string said = e.what();
    if (!e.reasons().empty()) {
      const auto first = texts->reasons_said->emplace(e.reasons(), texts->gpu);
      if (!first.second) {
        said = e.brief() + " (refused, as GPU " + std::to_string(first.first->second) + ")";
      }
    }
    texts->info += gpu + name + " is skipped: " + said + ".";
    return;
  } catch (const std::exception& e) {
    kind = " returns with error ";
    what = e.what();
  } catch (...) {
    kind = " returns with error ";
    what = "unknown exception";
  }
  raise_status(texts->result, KIV_DIAG_RESULT_FAIL);
  texts->per += std::string(name) + kind + what;
  texts->info += gpu + name + kind + what + ".";
}

void run_gpu(kiv_diag_test_cases_t test_case, RunTexts* texts) {
  using jov::kiv::ComputeQueueTest;
  using jov::kiv::MemoryAccessTest;
  using jov::kiv::MemoryTest;
  if (test_case == KIV_DIAG_COMPUTE_QUEUE) {
    run_check<ComputeQueueTest>(texts, "Compute Queue test",
                                [](ComputeQueueTest* check) { check->RunBinarySearchTest(); });
    return;
  }
  run_check<MemoryTest>(texts, "MaxSingleAllocationTest",
                        [](MemoryTest* check) { check->MaxSingleAllocationTest(); });
  run_check<MemoryAccessTest>(texts, "Memory Access", [](MemoryAccessTest* check) {
    check->CPUAccessToGPUMemoryTest();
    check->GPUAccessToCPUMemoryTest();
  });
}

void run_locked(kiv_diag_test_cases_t test_case, const uint32_t* gpu_index, uint32_t gpu_count,
                kiv_diag_test_result_t* result, kiv_diag_callback_t* callback) {
  const std::string init_failure = take_runtime_reference();
  if (!init_failure.empty()) {
    result->status = KIV_DIAG_RESULT_FAIL;
    copy_text(result->info, init_failure);
    return;
  }
  std::map<std::string, uint32_t> reasons_said;
  for (uint32_t i = 0; i < gpu_count; ++i) {
    const uint32_t g = gpu_index[i];
    if (callback != nullptr && callback->callback != nullptr && callback->cookie != nullptr) {
      const std::string text = "NULB test on GPU " + std::to_string(i);
      callback->callback(callback->cookie, text.c_str());
    }
    if (g >= KIV_MAX_NUM_DEVICES) {
      // The record has no entry for this GPU: it is reported in the run's text only.
      raise_status(result, KIV_DIAG_RESULT_FAIL);
      copy_text(result->info, std::string(result->info) + "GPU " + std::to_string(g) +
                                  " cannot be checked: GPU indexes must be below " +
                                  std::to_string(KIV_MAX_NUM_DEVICES) + ".");
      continue;
    }
    RunTexts texts{result, g, result->info, result->gpu_results[g].gpu_result.msg, &reasons_said};
    run_gpu(test_case, &texts);
    copy_text(result->info, texts.info);
    copy_text(result->gpu_results[g].gpu_result.msg, texts.per);
  }
}

}  // namespace

namespace jov {
namespace kiv {

hsa_status_t AcquireDiagQueue(hsa_agent_t agent, hsa_queue_t** queue) {
  std::lock_guard<std::mutex> lock(hsa_hold_mutex);
  if (!hsa_held) return HSA_STATUS_ERROR_NOT_INITIALIZED;
  const auto found = held_queues.find(agent.handle);
  if (found != held_queues.end()) {
    *queue = found->second;
    return HSA_STATUS_SUCCESS;
  }
  hsa_queue_t* created = nullptr;
  const hsa_status_t status = hsa_queue_create(agent, 128, HSA_QUEUE_TYPE_MULTI, nullptr, nullptr,
                                               UINT32_MAX, UINT32_MAX, &created);
  if (status != HSA_STATUS_SUCCESS) return status;
  held_queues.emplace(agent.handle, created);
  *queue = created;
  return HSA_STATUS_SUCCESS;
}

}  // namespace kiv
}  // namespace jov

extern "C" {

kiv_status_t kiv_diag_init() { return KIV_ST_OK; }

kiv_status_t kiv_diag_test_cases_query(kiv_diag_test_cases_t* test_cases,
                                       uint32_t* test_case_count) {
  if (test_cases == nullptr || test_case_count == nullptr) return KIV_ST_BAD_PARAMETER;
  *test_case_count = 2;
  test_cases[0] = KIV_DIAG_COMPUTE_QUEUE;
  test_cases[1] = KIV_DIAG_SYS_MEM_CHECK;
  return KIV_ST_OK;
}

kiv_status_t kiv_diag_test_case_run(kiv_diag_test_cases_t test_case, uint32_t* gpu_index,
                                    uint32_t gpu_count, const char* /*config*/,
                                    size_t /*config_size*/, kiv_diag_test_result_t* result,
                                    kiv_diag_callback_t* callback) {
  if (running_here) return KIV_ST_CONFLICT;
  if (gpu_count == 0 || result == nullptr || gpu_index == nullptr) return KIV_ST_BAD_PARAMETER;
  if (test_case != KIV_DIAG_COMPUTE_QUEUE && test_case != KIV_DIAG_SYS_MEM_CHECK) return KIV_ST_OK;
  std::memset(result, 0, sizeof(*result));
  result->test_case = test_case;
  result->status = KIV_DIAG_RESULT_PASS;
  try {
    std::lock_guard<std::mutex> lock(run_mutex);
    const RunningHere running;
    run_locked(test_case, gpu_index, gpu_count, result, callback);
  } catch (...) {
    // Nothing may leave a C entry point: what escaped the checks fails the run, with its text.
    result->status = KIV_DIAG_RESULT_FAIL;
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    try {
      copy_text(result->info, std::string(result->info) + "Diagnostics run failed: " + what + ".");
    } catch (...) {
    }
  }
  return KIV_ST_OK;
}

kiv_status_t kiv_diag_destroy() {
  if (running_here) return KIV_ST_CONFLICT;
  try {
    std::lock_guard<std::mutex> run_lock(run_mutex);
    std::lock_guard<std::mutex> hold_lock(hsa_hold_mutex);
    if (!hsa_held) return KIV_ST_OK;
    for (const auto& entry : held_queues) {
      hsa_status_t status = HSA_STATUS_ERROR;
      try {
        status = hsa_queue_destroy(entry.second);
      } catch (...) {
      }
      if (status != HSA_STATUS_SUCCESS) {
        KIV_LOG(0, "hsa_queue_destroy() failed with status " << static_cast<int32_t>(status));
      }
    }
    held_queues.clear();
    hsa_status_t status = HSA_STATUS_ERROR;
    try {
      status = hsa_shut_down();
    } catch (...) {
    }
    if (status != HSA_STATUS_SUCCESS) {
      KIV_LOG(0, "hsa_shut_down() failed with status " << static_cast<int32_t>(status));
    }
    hsa_held = false;
  } catch (...) {
  }
  return KIV_ST_OK;
}

}  // extern "C"
