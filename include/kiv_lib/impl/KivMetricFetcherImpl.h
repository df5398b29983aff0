// The metric fetcher's implementation. task_mutex_ guards async_metrics_, updated_tasks_ and
// pcie_refreshing_; mem_activity_mutex_ guards mem_activity_cache_; the two are never held
// together, nor across a library call. fetch_smi_field and bulk_fetch_smi_fields are safe from
// any thread; smi_data_ has no lock, so acquire_smi_handle, delete_smi_handle and fetches of
// event-counter fields must not overlap (callers serialise them). clock_ is fixed at construction
// and called under task_mutex_.
#ifndef KIV_LIB_IMPL_KIVMETRICFETCHERIMPL_H_
#define KIV_LIB_IMPL_KIVMETRICFETCHERIMPL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <unordered_map>
#include <vector>

#include "jovsmi/jovsmi.h"
#include "kiv/kiv.h"
#include "kiv_lib/KivMetricFetcher.h"
#include "kiv_lib/kiv_common.h"

namespace jov {
namespace kiv {

class KivMetricFetcherImpl;

// The library's event type of each event-counter field.
extern const std::unordered_map<kiv_field_t, jovsmi_event_type_t> kiv_evnt_2_smi_field;

// A cached reading and how long it stays fresh. Its age is measured on the fetcher's monotonic
// clock, so a step of the wall clock neither keeps it fresh nor expires it early; value.ts stays
// wall-clock time like every fetched value's.
struct MetricValue {
  uint64_t cache_ttl;  // ms
  uint64_t last_time;  // ms on the fetcher's monotonic clock
  kiv_field_value value;
};

// An event counter held for one (GPU, field). Releasing the record leaves the library counter
// alone; the fetcher stops and destroys the counter itself.
struct FieldSMIData {
  jovsmi_event_handle_t evt_handle;
  jovsmi_counter_value_t counter_val;
};

// The memory activity accumulator of one GPU at one firmware time stamp.
struct MemActivitySample {
  uint64_t mem_activity_acc;
  uint64_t firmware_timestamp;
};

// A refresh waiting for the background worker.
struct MetricTask {
  KivFieldKey field;
  std::function<void(KivMetricFetcherImpl*, const KivFieldKey&)> task;
};

class KivMetricFetcherImpl : public KivMetricFetcher {
 public:
  // Milliseconds on a clock that never goes back. Called from fetching threads and the worker,
  // so it must be safe from any thread.
  using MonotonicClock = std::function<uint64_t()>;

  KivMetricFetcherImpl();
  // For tests that age the PCIe cache; an empty clock means the system's monotonic clock.
  explicit KivMetricFetcherImpl(MonotonicClock clock);
  ~KivMetricFetcherImpl() override;

  kiv_status_t acquire_smi_handle(KivFieldKey fk) override;
  kiv_status_t delete_smi_handle(KivFieldKey fk) override;
  kiv_status_t fetch_smi_field(uint32_t gpu_index, kiv_field_t field_id,
                               kiv_field_value* value) override;
  kiv_status_t bulk_fetch_smi_fields(kiv_gpu_field_t* fields, uint32_t fields_count,
                                     std::vector<kiv_gpu_field_value_t>& results) override;

 private:
  KivMetricFetcherImpl(const KivMetricFetcherImpl&) = delete;
  KivMetricFetcherImpl& operator=(const KivMetricFetcherImpl&) = delete;

  static uint64_t now();
  uint64_t monotonic_ms() const { return clock_(); }

  // Physical GPU readings. *async_fetching is set when the fetch only queued a PCIe refresh or
  // found one waiting: it belongs to this one call, so concurrent fetches never see each other's.
  kiv_status_t fetch_gpu_field_(uint32_t gpu_index, kiv_field_t field_id, kiv_field_value* value,
                                jovsmi_processor_handle processor_handle, bool* async_fetching);
  kiv_status_t fetch_gpu_partition_field_(uint32_t gpu_index, kiv_field_t field_id,
                                          kiv_field_value* value);
  void fetch_metrics_field(jovsmi_processor_handle handle, kiv_field_t field_id,
                           kiv_field_value* value);
  void fetch_memory_cur_bandwidth(uint32_t gpu_index, jovsmi_processor_handle handle,
                                  kiv_field_value* value);

  // Error counts and error records.
  void get_ecc(uint32_t gpu_index, kiv_field_t field_id, kiv_field_value* value);
  void get_ecc_total(uint32_t gpu_index, kiv_field_t field_id, kiv_field_value* value);
  void get_ecc_deferred(uint32_t gpu_index, kiv_field_t field_id, kiv_field_value* value);
  void get_ecc_deferred_total(uint32_t gpu_index, kiv_field_value* value);
  void get_qfid(uint32_t gpu_index, kiv_field_value* value);

  // PCIe throughput through the worker's cache. True when the value waits for a refresh, one
  // this call queued or one of the GPU's already waiting or running.
  bool async_get_pcie_throughput(uint32_t gpu_index, kiv_field_t field_id, kiv_field_value* value);
  void get_pcie_throughput(const KivFieldKey& key);
  void run_worker();

  // Event counters.
  std::shared_ptr<FieldSMIData> get_smi_data(KivFieldKey key);
  kiv_status_t create_smi_counter(KivFieldKey fk, jovsmi_event_group_t group);
  void read_smi_counter(uint32_t gpu_index, kiv_field_t field_id, kiv_field_value* value);

  const MonotonicClock clock_;
  std::map<KivFieldKey, MetricValue> async_metrics_;
  std::map<KivFieldKey, std::shared_ptr<FieldSMIData>> smi_data_;
  std::queue<MetricTask> updated_tasks_;
  // GPUs whose PCIe refresh waits in updated_tasks_ or runs: at most one each.
  std::set<uint32_t> pcie_refreshing_;
  std::mutex task_mutex_;
  std::future<void> updater_;
  std::condition_variable cv_;
  std::atomic<bool> task_started_;
  std::map<uint32_t, MemActivitySample> mem_activity_cache_;
  std::mutex mem_activity_mutex_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVMETRICFETCHERIMPL_H_
