// Checks of the watch table: status codes of the health operations and the status texts, field
// watches and their merged settings, the update pass, the event path, jobs and health watches,
// each against small recording fakes of the collaborators.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivCacheManager.h"
#include "kiv_lib/KivMetricFetcher.h"
#include "kiv_lib/KivModuleMgr.h"
#include "kiv_lib/KivNotification.h"
#include "kiv_lib/KivPartition.h"
#include "kiv_lib/KivTelemetry.h"
#include "kiv_lib/impl/KivCacheManagerImpl.h"
#include "kiv_lib/impl/KivGroupSettingsImpl.h"
#include "kiv_lib/impl/KivHealthJudge.h"
#include "kiv_lib/impl/KivWatchTableImpl.h"
#include "log_capture.h"
#include "watch_table_fakes.h"

// Bytes the program holds on the heap, so a case can see what a component keeps after a run.
#if defined(__SANITIZE_ADDRESS__)
#define HELD_BYTES_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HELD_BYTES_FROM_SANITIZER 1
#endif
#endif

#ifdef HELD_BYTES_FROM_SANITIZER
// The address sanitizer provides every allocation function itself and checks that each block goes
// back through the family that gave it, so no operator is replaced here: its runtime counts the
// bytes held, by malloc as well as by new.
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// Some compilers ship the runtime without this header.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

int64_t held_bytes() { return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes()); }
#else
// The operators new and delete count the bytes they hold, the nothrow forms too: the thread
// sanitizer's runtime provides its own nothrow new, which would otherwise hand out blocks that
// only their delete counts. The counting lives out of line, where the compiler cannot pair a new
// with free.
std::atomic<int64_t> g_heap_bytes{0};

__attribute__((noinline)) void* counted_alloc(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) g_heap_bytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
__attribute__((noinline)) void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_bytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void* counted_new(std::size_t size) {
  void* p = counted_alloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_alloc(size);
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

int64_t held_bytes() { return g_heap_bytes.load(); }
#endif

// No notification source is compiled in, so the program supplies the listen bound itself.
namespace jov {
namespace kiv {
extern const uint32_t kMaxTSMIEvents = 64;
}  // namespace kiv
}  // namespace jov

using jov::kiv::JOB_FIELD_ID;
using jov::kiv::kiv_evnt_notification_t;
using jov::kiv::KivCacheManager;
using jov::kiv::KivCacheManagerImpl;
using jov::kiv::KivGroupSettings;
using jov::kiv::KivGroupSettingsImpl;
using jov::kiv::KivGroupSettingsPtr;
using jov::kiv::KivHealthJudge;
using jov::kiv::KivHealthReading;
using jov::kiv::KivNotification;
using jov::kiv::KivPartitionPtr;
using jov::kiv::KivTelemetry;
using jov::kiv::KivTelemetryPtr;
using jov::kiv::KivWatchTableImpl;
using jov::kiv::KivWeekReadings;
using jov::kiv::kMaxTSMIEvents;
using watch_fakes::FakeFetcher;
using watch_fakes::FakeModuleMgr;
using watch_fakes::int_value;
using watch_fakes::WholeGpus;

namespace {

// Level-2 lines are part of what is checked; the logger reads its level once, at first use.
const bool kVerboseLog = (setenv("KIV_LOG_LEVEL", "2", 1), true);

constexpr kiv_gpu_group_t kMissingGroup = 4242;
constexpr uint32_t kComponents = KIV_HEALTH_WATCH_PCIE | KIV_HEALTH_WATCH_MEM;

// A whole second that is a multiple of 30 would add the debug dump to every clean-up; 7 s past
// one keeps the dump out unless a case asks for it.
constexpr uint64_t kStart = 1700000007000ULL;

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

Pairs pairs_of(const kiv_gpu_field_t* fields, uint32_t count) {
  Pairs out;
  for (uint32_t i = 0; i < count; ++i) out.emplace_back(fields[i].gpu_index, fields[i].field_id);
  return out;
}

Pairs pairs_of(const std::vector<KivFieldKey>& fields) {
  Pairs out;
  for (const KivFieldKey& f : fields) out.emplace_back(f.gpu_index, f.field_id);
  return out;
}

// ---- Fakes ----------------------------------------------------------------------------------

// Reads every requested field at once: value = field id + 1000 * GPU, with a per-field status;
// or, with a `device`, what the device's fetcher reads, as a telemetry library of the same GPUs,
// the `text_fields` as text, and the next `reads_in_us` reads stamped in microseconds. Either
// way it adds the `unasked` values.
class FakeTelemetry : public KivTelemetry {
 public:
  kiv_status_t kiv_telemetry_fields_query(uint32_t* field_ids, uint32_t* field_count) override {
    std::lock_guard<std::mutex> lock(mutex);
    *field_count = static_cast<uint32_t>(served.size());
    std::copy(served.begin(), served.end(), field_ids);
    return query_status;
  }
  kiv_status_t kiv_telemetry_fields_value_get(kiv_gpu_field_t* fields, uint32_t fields_count,
                                              kiv_field_value_f callback,
                                              void* user_data) override {
    std::vector<kiv_gpu_field_value_t> values;
    if (device) {
      for (uint32_t i = 0; i < fields_count; ++i) {
        kiv_gpu_field_value_t v{fields[i].gpu_index, kiv_field_value()};
        device->fetch_smi_field(fields[i].gpu_index, fields[i].field_id, &v.field_value);
        std::lock_guard<std::mutex> lock(mutex);
        if (text_fields.count(fields[i].field_id) != 0) {
          const long long reading = v.field_value.value.l_int;
          v.field_value.type = STRING;
          std::snprintf(v.field_value.value.str, sizeof(v.field_value.value.str),
                        "reading %lld of a field served as text", reading);
        }
        if (reads_in_us > 0) v.field_value.ts *= 1000;
        values.push_back(v);
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (reads_in_us > 0) --reads_in_us;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      reads.push_back(pairs_of(fields, fields_count));
      for (uint32_t i = 0; i < fields_count && !device; ++i) {
        auto bad = bad_status.find(fields[i].field_id);
        const int32_t status = bad == bad_status.end() ? 0 : bad->second;
        values.push_back(kiv_gpu_field_value_t{
            fields[i].gpu_index,
            int_value(fields[i].field_id, fields[i].field_id + 1000 * fields[i].gpu_index,
                      status)});
      }
      values.insert(values.end(), unasked.begin(), unasked.end());
    }
    if (!values.empty()) callback(values.data(), static_cast<uint32_t>(values.size()), user_data);
    return KIV_ST_OK;
  }
  kiv_status_t kiv_telemetry_fields_watch(kiv_gpu_field_t* fields, uint32_t fields_count) override {
    std::lock_guard<std::mutex> lock(mutex);
    watches.push_back(pairs_of(fields, fields_count));
    return KIV_ST_OK;
  }
  kiv_status_t kiv_telemetry_fields_unwatch(kiv_gpu_field_t* fields,
                                            uint32_t fields_count) override {
    std::lock_guard<std::mutex> lock(mutex);
    unwatches.push_back(pairs_of(fields, fields_count));
    return KIV_ST_OK;
  }

  // Lets go of the reads recorded so far, so that they do not count as bytes the table holds.
  void forget_reads() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Pairs>().swap(reads);
  }
  Pairs last_read() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads.empty() ? Pairs() : reads.back();
  }
  size_t read_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads.size();
  }

  std::mutex mutex;
  std::vector<uint32_t> served;
  kiv_status_t query_status = KIV_ST_NOT_SUPPORTED;  // serves everything unless a case says so
  std::map<uint32_t, int32_t> bad_status;
  std::vector<Pairs> reads, watches, unwatches;
  std::shared_ptr<FakeFetcher> device;
  std::set<uint32_t> text_fields;
  int reads_in_us = 0;
  // Values every read answers besides those it was asked for.
  std::vector<kiv_gpu_field_value_t> unasked;
};

class FakeNotification : public KivNotification {
 public:
  bool is_notification_event(kiv_field_t field) override {
    return field >= KIV_EVNT_NOTIF_FIRST && field <= KIV_EVNT_NOTIF_LAST;
  }
  // Counts every event pair, also when it answers a failure.
  kiv_status_t set_listen_events(const std::vector<KivFieldKey> fields) override {
    std::lock_guard<std::mutex> lock(mutex);
    listen_sets.push_back(pairs_of(fields));
    for (const KivFieldKey& f : fields) {
      if (is_notification_event(f.field_id)) ++counts[f.gpu_index];
    }
    return listen_sets.size() == fail_listen_set_call ? KIV_ST_NOT_SUPPORTED : KIV_ST_OK;
  }
  kiv_status_t listen(kiv_evnt_notification_t* events, uint32_t* num_events, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    buffer_sizes.push_back(*num_events);
    std::vector<kiv_evnt_notification_t> delivered;
    for (const kiv_evnt_notification_t& e : pending) {
      if (!only_listened_gpus || counts[e.gpu_id] > 0) delivered.push_back(e);
    }
    const uint32_t filled =
        std::min<uint32_t>(*num_events, static_cast<uint32_t>(delivered.size()));
    std::copy(delivered.begin(), delivered.begin() + filled, events);
    *num_events = claimed_count != 0 ? claimed_count : filled;
    return listen_status;
  }
  kiv_status_t stop_listening(uint32_t gpu_index) override {
    std::lock_guard<std::mutex> lock(mutex);
    stopped.push_back(gpu_index);
    int& count = counts[gpu_index];
    if (count > 0) --count;
    return KIV_ST_OK;
  }
  // A GPU's listening count as a source keeps it: one per event pair of the GPU set, less one per
  // stop, never below zero.
  int listening(uint32_t gpu) {
    std::lock_guard<std::mutex> lock(mutex);
    return counts[gpu];
  }

  std::mutex mutex;
  std::vector<Pairs> listen_sets;
  std::map<uint32_t, int> counts;
  // As a source delivers: only the pending events of GPUs whose count is above zero.
  bool only_listened_gpus = false;
  size_t fail_listen_set_call = 0;  // 1-based; 0 never fails
  std::vector<kiv_evnt_notification_t> pending;
  uint32_t claimed_count = 0;
  kiv_status_t listen_status = KIV_ST_OK;
  std::vector<uint32_t> buffer_sizes;
  std::vector<uint32_t> stopped;
};

// Records what reaches it. Health start values come from `health_start`; a key without one has
// no health values.
class RecordingCache : public KivCacheManager {
 public:
  struct Stored {
    uint32_t gpu;
    kiv_field_t field;
    std::string owner;  // job id, or the health group as text; empty for the sample cache
    bool operator==(const Stored& o) const {
      return gpu == o.gpu && field == o.field && owner == o.owner;
    }
  };
  struct Eviction {
    uint32_t gpu;
    kiv_field_t field;
    uint64_t samples;
    double age;
  };

  kiv_status_t kiv_field_get_latest_value(uint32_t, kiv_field_t, kiv_field_value*) override {
    return KIV_ST_NOT_FOUND;
  }
  kiv_status_t kiv_field_get_value_since(uint32_t, kiv_field_t, uint64_t, uint64_t*,
                                         kiv_field_value*) override {
    return KIV_ST_NOT_FOUND;
  }
  kiv_status_t kiv_update_cache(uint32_t gpu_index, const kiv_field_value& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    samples.push_back(Stored{gpu_index, value.field_id, ""});
    return KIV_ST_OK;
  }
  kiv_status_t evict_cache(uint32_t gpu_index, kiv_field_t field_id, uint64_t max_keep_samples,
                           double max_keep_age) override {
    std::lock_guard<std::mutex> lock(mutex);
    evictions.push_back(Eviction{gpu_index, field_id, max_keep_samples, max_keep_age});
    return KIV_ST_OK;
  }
  std::string get_cache_stats() override { return "fake"; }

  kiv_status_t kiv_job_get_stats(const char*, const kiv_gpu_gauges_t&, kiv_job_info_t*) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_job_start_stats(const char* job_id, const kiv_group_info_t&,
                                   const kiv_field_group_info_t&,
                                   const kiv_gpu_gauges_t&) override {
    std::lock_guard<std::mutex> lock(mutex);
    job_calls.push_back(std::string("start ") + job_id);
    if (full_starts > 0) {
      --full_starts;
      return KIV_ST_MAX_LIMIT;
    }
    return KIV_ST_OK;
  }
  kiv_status_t kiv_job_stop_stats(const char* job_id, const kiv_gpu_gauges_t&) override {
    std::lock_guard<std::mutex> lock(mutex);
    job_calls.push_back(std::string("stop ") + job_id);
    return KIV_ST_OK;
  }
  kiv_status_t kiv_update_job_stats(uint32_t gpu_index, const std::string& job_id,
                                    const kiv_field_value& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    job_samples.push_back(Stored{gpu_index, value.field_id, job_id});
    return KIV_ST_OK;
  }
  kiv_status_t kiv_job_remove(const char* job_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    job_calls.push_back(std::string("remove ") + job_id);
    return remove_status;
  }
  kiv_status_t kiv_job_remove_all() override {
    std::lock_guard<std::mutex> lock(mutex);
    job_calls.push_back("remove all");
    return KIV_ST_OK;
  }
  void evict_jobs() override {
    std::lock_guard<std::mutex> lock(mutex);
    job_calls.push_back("evict");
  }

  kiv_status_t kiv_health_set(kiv_gpu_group_t group_id, uint32_t gpu_index,
                              const kiv_field_value& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    baselines.push_back(Stored{gpu_index, value.field_id, std::to_string(group_id)});
    return KIV_ST_OK;
  }
  kiv_status_t kiv_health_get_values(kiv_gpu_group_t, uint32_t gpu_index, kiv_field_t field_id,
                                     uint64_t start_timestamp, uint64_t,
                                     kiv_field_value* start_value, kiv_field_value*) override {
    std::lock_guard<std::mutex> lock(mutex);
    window_starts.push_back(start_timestamp);
    auto start = health_start.find(KivFieldKey{gpu_index, field_id});
    if (start == health_start.end()) return KIV_ST_NOT_FOUND;
    *start_value = int_value(field_id, start->second);
    return KIV_ST_OK;
  }
  kiv_status_t kiv_health_clear(kiv_gpu_group_t group_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    health_clears.push_back(group_id);
    return KIV_ST_OK;
  }
  kiv_status_t kiv_update_health_stats(kiv_gpu_group_t group_id, uint32_t gpu_index,
                                       const kiv_field_value& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    health_samples.push_back(Stored{gpu_index, value.field_id, std::to_string(group_id)});
    return KIV_ST_OK;
  }

  std::vector<Eviction> evictions_of(uint32_t gpu, kiv_field_t field) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Eviction> out;
    for (const Eviction& e : evictions) {
      if (e.gpu == gpu && e.field == field) out.push_back(e);
    }
    return out;
  }

  std::mutex mutex;
  std::vector<Stored> samples, job_samples, baselines, health_samples;
  std::vector<Eviction> evictions;
  std::vector<std::string> job_calls;
  int full_starts = 0;
  kiv_status_t remove_status = KIV_ST_OK;
  std::map<KivFieldKey, int64_t> health_start;
  std::vector<uint64_t> window_starts;
  std::vector<kiv_gpu_group_t> health_clears;
};

// The real group settings, except that field group reads can be made to fail from a given call
// on, so that a watch can fail after the groups were resolved once.
class FlakyGroups : public KivGroupSettings {
 public:
  explicit FlakyGroups(const KivPartitionPtr& partition) : real_(partition) {}
  kiv_status_t kiv_group_gpu_create(const char* n, kiv_gpu_group_t* id) override {
    return real_.kiv_group_gpu_create(n, id);
  }
  kiv_status_t kiv_group_gpu_destroy(kiv_gpu_group_t id) override {
    return real_.kiv_group_gpu_destroy(id);
  }
  kiv_status_t kiv_group_gpu_add(kiv_gpu_group_t id, uint32_t gpu) override {
    return real_.kiv_group_gpu_add(id, gpu);
  }
  kiv_status_t kiv_group_gpu_get_info(kiv_gpu_group_t id, kiv_group_info_t* info) override {
    return real_.kiv_group_gpu_get_info(id, info);
  }
  kiv_status_t kiv_group_get_all_ids(kiv_gpu_group_t ids[], uint32_t* count) override {
    return real_.kiv_group_get_all_ids(ids, count);
  }
  kiv_status_t kiv_group_field_create(uint32_t n, kiv_field_t* ids, const char* name,
                                      kiv_field_grp_t* id) override {
    return real_.kiv_group_field_create(n, ids, name, id);
  }
  kiv_status_t kiv_group_field_add_field(kiv_field_grp_t id, kiv_field_t f) override {
    return real_.kiv_group_field_add_field(id, f);
  }
  kiv_status_t kiv_group_field_destroy(kiv_field_grp_t id) override {
    return real_.kiv_group_field_destroy(id);
  }
  kiv_status_t kiv_group_field_get_info(kiv_field_grp_t id, kiv_field_group_info_t* info) override {
    if (++field_info_calls >= fail_field_info_from && fail_field_info_from != 0) {
      return KIV_ST_FLDGROUP_NOT_FOUND;
    }
    return real_.kiv_group_field_get_info(id, info);
  }
  kiv_status_t kiv_group_field_get_all_ids(kiv_field_grp_t ids[], uint32_t* count) override {
    return real_.kiv_group_field_get_all_ids(ids, count);
  }

  std::atomic<uint32_t> field_info_calls{0};
  std::atomic<uint32_t> fail_field_info_from{0};  // 1-based; 0 never fails

 private:
  KivGroupSettingsImpl real_;
};

// ---- Health status codes with no collaborators but the group settings -----------------------

class HealthStatus : public ::testing::Test {
 protected:
  uint32_t field_group_count() {
    kiv_field_grp_t ids[64];
    uint32_t count = 0;
    EXPECT_EQ(groups_->kiv_group_field_get_all_ids(ids, &count), KIV_ST_OK);
    return count;
  }

  std::shared_ptr<KivGroupSettingsImpl> groups_ =
      std::make_shared<KivGroupSettingsImpl>(KivPartitionPtr());
  KivWatchTableImpl watch_table_{groups_, nullptr, nullptr, nullptr, nullptr};
};

TEST_F(HealthStatus, SetOnMissingGroupLeavesNoFieldGroup) {
  const uint32_t before = field_group_count();
  EXPECT_EQ(watch_table_.kiv_health_set(kMissingGroup, kComponents), KIV_ST_GROUP_NOT_FOUND);
  EXPECT_EQ(field_group_count(), before);
}

TEST_F(HealthStatus, GetOnMissingGroupReturnsGroupNotFound) {
  unsigned int components = 5;
  EXPECT_EQ(watch_table_.kiv_health_get(kMissingGroup, &components), KIV_ST_GROUP_NOT_FOUND);
}

TEST_F(HealthStatus, GetOnGroupWithoutWatchesReturnsNoComponents) {
  kiv_gpu_group_t group_id = 0;
  ASSERT_EQ(groups_->kiv_group_gpu_create("no-watches", &group_id), KIV_ST_OK);
  unsigned int components = 5;
  EXPECT_EQ(watch_table_.kiv_health_get(group_id, &components), KIV_ST_OK);
  EXPECT_EQ(components, 0u);
}

TEST(StatusString, DescribesEveryStatus) {
  for (uint32_t status = KIV_ST_OK; status <= KIV_ST_FLDGROUP_NOT_FOUND; ++status) {
    EXPECT_STRNE(kiv_status_string(static_cast<kiv_status_t>(status)), "Unknown")
        << "status " << status;
  }
  EXPECT_STREQ(kiv_status_string(static_cast<kiv_status_t>(KIV_ST_FLDGROUP_NOT_FOUND + 1)),
               "Unknown")
      << "A status after KIV_ST_FLDGROUP_NOT_FOUND has a string; extend the loop bound to it.";
  EXPECT_STRNE(kiv_status_string(KIV_ST_UNKNOWN_ERROR), "Unknown");
}

// ---- Held bytes -----------------------------------------------------------------------------

// Under the address sanitizer the program used to replace only the throwing operator new and
// delete: a nothrow new (the buffer of std::stable_sort) came from the sanitizer, went back
// through the replaced delete, and the program aborted on a false new/delete mismatch.
TEST(HeldBytes, ANothrowNewIsCountedAndGivenBackLikeAnyOther) {
  struct Item {
    int key;
    int order;
  };
  std::vector<Item> items(10000);
  for (int i = 0; i < static_cast<int>(items.size()); ++i) items[i] = Item{(i * 7919) % 13, i};
  const int64_t before = held_bytes();
  int64_t most = 0;
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    most = std::max(most, held_bytes() - before);
    return a.key < b.key;
  });
  // The sort holds a buffer of at least half the items while it runs.
  EXPECT_GE(most, static_cast<int64_t>(items.size() / 2 * sizeof(Item)));
  EXPECT_EQ(held_bytes() - before, 0) << "the buffer is counted out as it came in";
  const bool stable = std::is_sorted(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.key < b.key || (a.key == b.key && a.order < b.order);
  });
  EXPECT_TRUE(stable);
}

// ---- The watch table against recording fakes ------------------------------------------------

class WatchTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_mgr_->telemetry = telemetry_;
    table_ = std::make_shared<KivWatchTableImpl>(groups_, cache_, fetcher_, module_mgr_, notif_,
                                                 [this] { return clock_.load(); });
  }

  kiv_gpu_group_t make_group(const std::vector<uint32_t>& gpus) {
    kiv_gpu_group_t id = 0;
    EXPECT_EQ(groups_->kiv_group_gpu_create("gpus", &id), KIV_ST_OK);
    for (uint32_t gpu : gpus) EXPECT_EQ(groups_->kiv_group_gpu_add(id, gpu), KIV_ST_OK);
    return id;
  }
  kiv_field_grp_t make_fields(std::vector<kiv_field_t> fields) {
    kiv_field_grp_t id = 0;
    EXPECT_EQ(groups_->kiv_group_field_create(static_cast<uint32_t>(fields.size()), fields.data(),
                                              "fields", &id),
              KIV_ST_OK);
    return id;
  }
  uint32_t field_group_count() {
    kiv_field_grp_t ids[64];
    uint32_t count = 0;
    EXPECT_EQ(groups_->kiv_group_field_get_all_ids(ids, &count), KIV_ST_OK);
    return count;
  }
  // The pairs the next update pass reads (after moving the clock by `advance_ms`).
  Pairs pass(uint64_t advance_ms = 0) {
    clock_ += advance_ms;
    const size_t before = telemetry_->read_count();
    EXPECT_EQ(table_->kiv_field_update_all(), KIV_ST_OK);
    return telemetry_->read_count() == before ? Pairs() : telemetry_->last_read();
  }

  std::atomic<uint64_t> clock_{kStart};
  std::shared_ptr<FlakyGroups> groups_ =
      std::make_shared<FlakyGroups>(std::make_shared<WholeGpus>());
  std::shared_ptr<FakeTelemetry> telemetry_ = std::make_shared<FakeTelemetry>();
  std::shared_ptr<FakeModuleMgr> module_mgr_ = std::make_shared<FakeModuleMgr>();
  std::shared_ptr<FakeNotification> notif_ = std::make_shared<FakeNotification>();
  std::shared_ptr<RecordingCache> cache_ = std::make_shared<RecordingCache>();
  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
  std::shared_ptr<KivWatchTableImpl> table_;
};

// ---- Field watches --------------------------------------------------------------------------

TEST_F(WatchTableTest, MergedSettingsFollowTheWatchesThatCoverAField) {
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t slow = make_fields({KIV_FI_GPU_TEMP});
  const kiv_field_grp_t fast = make_fields({KIV_FI_GPU_TEMP});
  ASSERT_EQ(table_->kiv_field_watch(g, slow, 1000000, 30.0, 10), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(g, fast, 500000, 60.0, 5), KIV_ST_OK);
  const Pairs temp = {{0, KIV_FI_GPU_TEMP}};

  // The smaller interval, the larger limits.
  EXPECT_EQ(pass(), temp);
  EXPECT_EQ(pass(499), Pairs());
  EXPECT_EQ(pass(1), temp);
  auto evictions = cache_->evictions_of(0, KIV_FI_GPU_TEMP);
  ASSERT_FALSE(evictions.empty());
  EXPECT_EQ(evictions.back().samples, 10u);
  EXPECT_EQ(evictions.back().age, 60.0);

  // Ending the fast watch restores the slow interval; the merged limits stay.
  ASSERT_EQ(table_->kiv_field_unwatch(g, fast), KIV_ST_OK);
  EXPECT_EQ(pass(999), Pairs());
  EXPECT_EQ(pass(1), temp);
  evictions = cache_->evictions_of(0, KIV_FI_GPU_TEMP);
  EXPECT_EQ(evictions.back().samples, 10u);
  EXPECT_EQ(evictions.back().age, 60.0);
  EXPECT_TRUE(telemetry_->unwatches.empty()) << "the field is still watched";

  // Ending the last watch stops the field and tells the telemetry module.
  ASSERT_EQ(table_->kiv_field_unwatch(g, slow), KIV_ST_OK);
  EXPECT_EQ(pass(5000), Pairs());
  ASSERT_EQ(telemetry_->unwatches.size(), 1u);
  EXPECT_EQ(telemetry_->unwatches[0], temp);
}

TEST_F(WatchTableTest, WatchConflictsUntilUnwatchedAndUnknownKeysAreNotFound) {
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t f = make_fields({KIV_FI_GPU_TEMP});
  EXPECT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_NOT_FOUND);
  ASSERT_EQ(table_->kiv_field_watch(g, f, 1000000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_field_watch(g, f, 1000000, 1.0, 1), KIV_ST_CONFLICT);
  EXPECT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK) << "an ended watch ends again";
  EXPECT_EQ(table_->kiv_field_watch(g, f, 1000000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_field_watch(kMissingGroup, f, 1000000, 1.0, 1), KIV_ST_GROUP_NOT_FOUND);
  EXPECT_EQ(table_->kiv_field_watch(g, 4242, 1000000, 1.0, 1), KIV_ST_FLDGROUP_NOT_FOUND);
}

// An event pair that the module does not list used to be dropped from the merge, so no clean-up
// bounded the samples its events left.
TEST_F(WatchTableTest, UnsupportedFieldsAreSkippedButEventsStillListened) {
  LogCapture log;
  telemetry_->query_status = KIV_ST_OK;
  telemetry_->served = {KIV_FI_GPU_TEMP};
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t f =
      make_fields({KIV_FI_GPU_TEMP, KIV_FI_GPU_BUSY_PERCENT, KIV_EVNT_NOTIF_PROCESS_START});
  ASSERT_EQ(table_->kiv_field_watch(g, f, 1000000, 1.0, 1), KIV_ST_OK);

  ASSERT_EQ(notif_->listen_sets.size(), 1u);
  EXPECT_EQ(notif_->listen_sets[0].size(), 3u) << "events are configured from the full list";
  EXPECT_TRUE(log.has_at("DEBUG", "The system support 1 fields"));
  EXPECT_TRUE(log.has_at("DEBUG", "Skip watch 1 fields as they are not supported."));
  ASSERT_EQ(telemetry_->watches.size(), 1u);
  EXPECT_EQ(telemetry_->watches[0], (Pairs{{0, KIV_FI_GPU_TEMP}}));
  EXPECT_EQ(pass(), (Pairs{{0, KIV_FI_GPU_TEMP}}));

  // The event pair is neither read nor watched at the telemetry module, yet it is listened for
  // and its events are kept within the watch's limits.
  notif_->pending = {
      kiv_evnt_notification_t{0, int_value(KIV_EVNT_NOTIF_PROCESS_START, 7, 0, kStart)}};
  cache_->samples.clear();
  ASSERT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
  EXPECT_EQ(cache_->samples, (std::vector<RecordingCache::Stored>{
                                 {0, KIV_EVNT_NOTIF_PROCESS_START, ""}}));
  EXPECT_EQ(pass(1001), (Pairs{{0, KIV_FI_GPU_TEMP}}));
  auto evictions = cache_->evictions_of(0, KIV_EVNT_NOTIF_PROCESS_START);
  ASSERT_FALSE(evictions.empty());
  EXPECT_EQ(evictions.back().samples, 1u);
  EXPECT_EQ(evictions.back().age, 1.0);
  ASSERT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK);
  EXPECT_EQ(notif_->stopped, (std::vector<uint32_t>{0}));
  ASSERT_EQ(telemetry_->unwatches.size(), 1u);
  EXPECT_EQ(telemetry_->unwatches[0], (Pairs{{0, KIV_FI_GPU_TEMP}, {0, KIV_FI_GPU_BUSY_PERCENT}}))
      << "all but the event pair";
}

TEST_F(WatchTableTest, RewatchingAnEndedFieldTakesTheNewInterval) {
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t fast = make_fields({KIV_FI_GPU_TEMP});
  const kiv_field_grp_t slow = make_fields({KIV_FI_GPU_TEMP});
  ASSERT_EQ(table_->kiv_field_watch(g, fast, 500000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(pass().size(), 1u);
  ASSERT_EQ(table_->kiv_field_unwatch(g, fast), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(g, slow, 2000000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(pass(500), Pairs()) << "the ended watch's interval is gone";
  EXPECT_EQ(pass(1499), Pairs());
  EXPECT_EQ(pass(1).size(), 1u);
}

TEST_F(WatchTableTest, UnwatchRecomputesTheIntervalFromTheRemainingWatches) {
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t second = make_fields({KIV_FI_GPU_TEMP});
  const kiv_field_grp_t quarter = make_fields({KIV_FI_GPU_TEMP});
  const kiv_field_grp_t half = make_fields({KIV_FI_GPU_TEMP});
  ASSERT_EQ(table_->kiv_field_watch(g, second, 1000000, 1.0, 1), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(g, quarter, 250000, 1.0, 1), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(g, half, 500000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(pass().size(), 1u);
  EXPECT_EQ(pass(250).size(), 1u);
  ASSERT_EQ(table_->kiv_field_unwatch(g, quarter), KIV_ST_OK);
  EXPECT_EQ(pass(499), Pairs()) << "not the ended watch's 250 ms";
  EXPECT_EQ(pass(1).size(), 1u) << "the smaller of the two remaining watches, 500 ms";
}

// A NaN age was never forgotten and won every merge; a negative one dropped every sample.
TEST_F(WatchTableTest, AgesThatAreNotAnAgeAreRefused) {
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t f = make_fields({KIV_FI_GPU_TEMP});
  for (double age : {std::nan(""), -1.0, -std::numeric_limits<double>::infinity(), -1e-9}) {
    SCOPED_TRACE(age);
    EXPECT_EQ(table_->kiv_field_watch(g, f, 1000000, age, 1), KIV_ST_BAD_PARAMETER);
    EXPECT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_NOT_FOUND) << "no watch was made";
  }
  EXPECT_EQ(pass(), Pairs());
  EXPECT_EQ(table_->kiv_field_watch(g, f, 1000000, 0.0, 1), KIV_ST_OK);
}

// Ended watches used to hold their resolved pairs until their age ran out.
TEST_F(WatchTableTest, AnEndedWatchReleasesItsPairsOnce) {
  const kiv_gpu_group_t g = make_group({0, 1});
  const kiv_field_grp_t f = make_fields({KIV_FI_GPU_TEMP, KIV_EVNT_NOTIF_VMFAULT});
  ASSERT_EQ(table_->kiv_field_watch(g, f, 1000000, 3600.0, 1), KIV_ST_OK);
  pass();
  ASSERT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK);
  EXPECT_EQ(telemetry_->unwatches.size(), 1u);
  EXPECT_EQ(notif_->stopped, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK) << "an ended key still ends again";
  EXPECT_EQ(telemetry_->unwatches.size(), 1u) << "nothing is left to release";
  EXPECT_EQ(notif_->stopped, (std::vector<uint32_t>{0, 1}));
}

// Once a watched GPU group was destroyed, every later unwatch used to fail while re-resolving it.
TEST_F(WatchTableTest, UnwatchUsesThePairsResolvedAtWatchTime) {
  const kiv_gpu_group_t gone = make_group({0});
  const kiv_gpu_group_t kept = make_group({1});
  const kiv_field_grp_t f = make_fields({KIV_FI_GPU_TEMP});
  ASSERT_EQ(table_->kiv_field_watch(gone, f, 1000000, 1.0, 1), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(kept, f, 1000000, 1.0, 1), KIV_ST_OK);
  ASSERT_EQ(groups_->kiv_group_gpu_destroy(gone), KIV_ST_OK);

  EXPECT_EQ(table_->kiv_field_unwatch(kept, f), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_field_unwatch(gone, f), KIV_ST_OK);
  ASSERT_EQ(telemetry_->unwatches.size(), 2u);
  EXPECT_EQ(telemetry_->unwatches[0], (Pairs{{1, KIV_FI_GPU_TEMP}}));
  EXPECT_EQ(telemetry_->unwatches[1], (Pairs{{0, KIV_FI_GPU_TEMP}}));
  EXPECT_EQ(pass(), Pairs()) << "nothing is polled any more";
  EXPECT_EQ(table_->kiv_field_unwatch(gone + 100, f), KIV_ST_NOT_FOUND);
}

// An event field that was merged into the watched fields used to stay watching forever.
TEST_F(WatchTableTest, UnwatchReleasesAMergedEventField) {
  const kiv_gpu_group_t g = make_group({0, 1});
  const kiv_field_grp_t f = make_fields({KIV_EVNT_NOTIF_VMFAULT});
  ASSERT_EQ(table_->kiv_field_watch(g, f, 1000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(pass(), (Pairs{{0, KIV_EVNT_NOTIF_VMFAULT}, {1, KIV_EVNT_NOTIF_VMFAULT}}));

  ASSERT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK);
  EXPECT_EQ(notif_->stopped, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(pass(10), Pairs());
  ASSERT_EQ(telemetry_->unwatches.size(), 1u);
  EXPECT_EQ(telemetry_->unwatches[0].size(), 2u);
}

// A source counts listening per GPU: each watch's event pairs add to their GPU's count when it
// is made and take away when it ends. Ending one watch twice used to take its pairs away twice,
// ending the events of another watch of the same GPU.
TEST_F(WatchTableTest, OneWatchsEndLeavesAnotherWatchListening) {
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t a = make_fields({KIV_EVNT_NOTIF_VMFAULT, KIV_FI_GPU_TEMP});
  const kiv_field_grp_t b = make_fields({KIV_EVNT_NOTIF_VMFAULT});
  auto listening = [&](uint32_t gpu) { return notif_->listening(gpu); };
  ASSERT_EQ(table_->kiv_field_watch(g, a, 1000000, 1.0, 1), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(g, b, 1000000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(listening(0), 2);
  ASSERT_EQ(table_->kiv_field_unwatch(g, a), KIV_ST_OK);
  EXPECT_EQ(listening(0), 1);
  ASSERT_EQ(table_->kiv_field_unwatch(g, a), KIV_ST_OK);
  EXPECT_EQ(listening(0), 1) << "the other watch still listens";
  ASSERT_EQ(table_->kiv_field_unwatch(g, b), KIV_ST_OK);
  EXPECT_EQ(listening(0), 0);
}

// An event pair that one watch made polled (the telemetry module's field list could not be read
// then) stayed polled after that watch ended while another watch of the pair remained: every
// pass read it, and the module answered that it does not serve it.
TEST_F(WatchTableTest, AnEventPairIsPolledOnlyWhileAWatchThatPollsItRemains) {
  const kiv_gpu_group_t g = make_group({0});
  const Pairs temp = {{0, KIV_FI_GPU_TEMP}};
  const Pairs both = {{0, KIV_FI_GPU_TEMP}, {0, KIV_EVNT_NOTIF_VMFAULT}};
  const kiv_field_grp_t blind = make_fields({KIV_FI_GPU_TEMP, KIV_EVNT_NOTIF_VMFAULT});
  const kiv_field_grp_t listed = make_fields({KIV_FI_GPU_TEMP, KIV_EVNT_NOTIF_VMFAULT});
  ASSERT_EQ(table_->kiv_field_watch(g, blind, 1000000, 1.0, 1), KIV_ST_OK);
  telemetry_->query_status = KIV_ST_OK;
  telemetry_->served = {KIV_FI_GPU_TEMP};
  ASSERT_EQ(table_->kiv_field_watch(g, listed, 1000000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(pass(), both) << "the watch made blind reads everything";

  // Ending the watch that does not poll the event leaves it read.
  ASSERT_EQ(table_->kiv_field_unwatch(g, listed), KIV_ST_OK);
  EXPECT_EQ(pass(1000), both);
  EXPECT_TRUE(telemetry_->unwatches.empty());

  // Ending the one that polls it stops the reads and the module's watch of it; the event is still
  // listened for and its entry still bounds its samples.
  ASSERT_EQ(table_->kiv_field_watch(g, listed, 1000000, 1.0, 1), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_unwatch(g, blind), KIV_ST_OK);
  EXPECT_EQ(pass(1000), temp);
  EXPECT_EQ(telemetry_->unwatches, (std::vector<Pairs>{{{0, KIV_EVNT_NOTIF_VMFAULT}}}));
  EXPECT_EQ(notif_->listening(0), 1);
  notif_->pending = {
      kiv_evnt_notification_t{0, int_value(KIV_EVNT_NOTIF_VMFAULT, 1, 0, clock_.load())}};
  cache_->samples.clear();
  ASSERT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
  EXPECT_EQ(cache_->samples, (std::vector<RecordingCache::Stored>{
                                 {0, KIV_EVNT_NOTIF_VMFAULT, ""}}));
  const size_t evicted = cache_->evictions_of(0, KIV_EVNT_NOTIF_VMFAULT).size();
  EXPECT_EQ(pass(1001), temp);
  EXPECT_EQ(cache_->evictions_of(0, KIV_EVNT_NOTIF_VMFAULT).size(), evicted + 1);
}

// ---- Update pass ----------------------------------------------------------------------------

struct DueCase {
  const char* name;
  uint64_t update_freq_us;
  uint64_t advance_ms;
  bool due;
};

void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }

class DueTest : public WatchTableTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(DueTest, SecondPass) {
  const DueCase& c = GetParam();
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_FI_GPU_TEMP}), c.update_freq_us, 1.0, 1),
            KIV_ST_OK);
  EXPECT_EQ(pass(), (Pairs{{0, KIV_FI_GPU_TEMP}})) << "a new field is due at once";
  EXPECT_EQ(pass(c.advance_ms).empty(), !c.due);
}

const DueCase kDueCases[] = {
    {"SecondNotYetPassed", 1000000, 999, false},
    {"SecondPassed", 1000000, 1000, true},
    {"BelowOneMillisecondIsAlwaysDue", 999, 0, true},
    {"OneMillisecondWaitsForTheClock", 1000, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, DueTest, ::testing::ValuesIn(kDueCases),
                         [](const ::testing::TestParamInfo<DueCase>& i) { return i.param.name; });

// A value used to reach only the first job in id order and the first health watch in group order.
TEST_F(WatchTableTest, BadValuesAreDroppedAndGoodOnesReachEveryJobAndHealthWatch) {
  telemetry_->bad_status[KIV_FI_GPU_TEMP] = 2;
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_job_start_stats(g, "job-b", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  // A second job on a group of the same GPU, and a second health watch of it.
  const kiv_gpu_group_t g2 = make_group({0});
  ASSERT_EQ(table_->kiv_job_start_stats(g2, "job-a", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_health_set(g2, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_FI_GPU_TEMP}), 1000000, 1.0, 1), KIV_ST_OK);
  cache_->samples.clear();

  const Pairs read = pass();
  EXPECT_NE(std::find(read.begin(), read.end(), std::make_pair(0u, uint32_t{KIV_FI_GPU_TEMP})),
            read.end());
  std::set<kiv_field_t> cached;
  for (const auto& s : cache_->samples) cached.insert(s.field);
  EXPECT_EQ(cached.count(KIV_FI_GPU_TEMP), 0u) << "a value with status 2 is not stored";
  EXPECT_EQ(cached.count(KIV_FI_POWER_USAGE), 1u);
  EXPECT_EQ(cached.count(KIV_HEALTH_PCIE_REPLAY_COUNT), 1u);

  std::map<std::string, std::set<kiv_field_t>> per_job;
  for (const auto& s : cache_->job_samples) per_job[s.owner].insert(s.field);
  ASSERT_EQ(per_job.size(), 2u) << "both running jobs receive the shared GPU's values";
  EXPECT_EQ(per_job["job-a"], per_job["job-b"]);
  EXPECT_EQ(per_job["job-a"].count(KIV_FI_POWER_USAGE), 1u);
  EXPECT_EQ(per_job["job-a"].count(KIV_FI_GPU_TEMP), 0u);
  EXPECT_EQ(cache_->health_samples, (std::vector<RecordingCache::Stored>{
                                        {0, KIV_HEALTH_PCIE_REPLAY_COUNT, std::to_string(g)},
                                        {0, KIV_HEALTH_PCIE_REPLAY_COUNT, std::to_string(g2)}}))
      << "both health watches receive the value";
}

// Process events of a shared GPU used to reach only the first job.
TEST_F(WatchTableTest, EventsReachEveryJobOfTheirGpu) {
  const kiv_gpu_group_t g = make_group({0, 1});
  const kiv_gpu_group_t g2 = make_group({1});
  ASSERT_EQ(table_->kiv_job_start_stats(g, "early", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_job_start_stats(g2, "late", 1000000, {}), KIV_ST_OK);
  notif_->pending = {
      kiv_evnt_notification_t{1, int_value(KIV_EVNT_NOTIF_PROCESS_START, 7, 0, kStart)},
      kiv_evnt_notification_t{0, int_value(KIV_EVNT_NOTIF_PROCESS_END, 7, 0, kStart)}};
  ASSERT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
  EXPECT_EQ(cache_->job_samples,
            (std::vector<RecordingCache::Stored>{{1, KIV_EVNT_NOTIF_PROCESS_START, "early"},
                                                 {1, KIV_EVNT_NOTIF_PROCESS_START, "late"},
                                                 {0, KIV_EVNT_NOTIF_PROCESS_END, "early"}}));
}

// Values reach a job or health watch only while it runs: its routes follow start, stop, remove,
// set and clear.
TEST_F(WatchTableTest, ValuesFollowJobAndHealthLifetimes) {
  const kiv_gpu_group_t g = make_group({0});
  const Pairs power = {{0, KIV_FI_POWER_USAGE}};
  auto job_values = [&] {
    std::set<std::string> owners;
    for (const auto& s : cache_->job_samples) owners.insert(s.owner);
    cache_->job_samples.clear();
    return owners;
  };
  auto health_values = [&] {
    const size_t n = cache_->health_samples.size();
    cache_->health_samples.clear();
    return n;
  };
  ASSERT_EQ(table_->kiv_job_start_stats(g, "j", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  pass();
  EXPECT_EQ(job_values(), (std::set<std::string>{"j"}));
  EXPECT_EQ(health_values(), 1u);

  ASSERT_EQ(table_->kiv_job_stop_stats("j", {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_health_clear(g), KIV_ST_OK);
  ASSERT_EQ(
      table_->kiv_field_watch(g, make_fields({KIV_FI_POWER_USAGE, KIV_HEALTH_PCIE_REPLAY_COUNT}),
                              1000000, 1.0, 1),
      KIV_ST_OK);
  EXPECT_EQ(pass(1000).size(), 2u);
  EXPECT_EQ(job_values(), std::set<std::string>()) << "a stopped job takes no values";
  EXPECT_EQ(health_values(), 0u) << "a cleared health watch takes no values";

  ASSERT_EQ(table_->kiv_job_start_stats(g, "k", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_job_remove("k"), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_job_start_stats(g, "m", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_job_remove_all(), KIV_ST_OK);
  pass(1000);
  EXPECT_EQ(job_values(), std::set<std::string>());
}

TEST_F(WatchTableTest, CleanUpRunsFirstThenOncePerSecondAndForgetsEndedWatches) {
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t f = make_fields({KIV_FI_GPU_TEMP});
  ASSERT_EQ(table_->kiv_field_watch(g, f, 1000000, 2.0, 3), KIV_ST_OK);
  auto evictions = [&] { return cache_->evictions_of(0, KIV_FI_GPU_TEMP).size(); };
  pass();
  EXPECT_EQ(evictions(), 1u);
  pass(1000);
  EXPECT_EQ(evictions(), 1u) << "not more than 1000 ms since the last clean-up";
  pass(1);
  EXPECT_EQ(evictions(), 2u);

  // Ended: still evicted until its age has passed since its last fetch, then forgotten.
  ASSERT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK);
  pass(1001);
  EXPECT_EQ(evictions(), 3u);
  pass(2000);
  // Forgotten by this clean-up: evicted by its limits, then to nothing so that its key gives its
  // room back (twice here, as the fake cache always answers that samples were left).
  const auto forgotten = cache_->evictions_of(0, KIV_FI_GPU_TEMP);
  ASSERT_EQ(forgotten.size(), 6u);
  EXPECT_EQ(forgotten[3].samples, 3u);
  EXPECT_EQ(forgotten[3].age, 2.0);
  for (size_t i = 4; i < forgotten.size(); ++i) {
    EXPECT_EQ(forgotten[i].samples, 0u);
    EXPECT_EQ(forgotten[i].age, 0.0);
  }
  pass(1001);
  EXPECT_EQ(evictions(), 6u);
  EXPECT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_NOT_FOUND) << "the ended watch is dropped";
}

TEST_F(WatchTableTest, PassWithoutTelemetryModuleLogsAndSucceeds) {
  LogCapture log;
  module_mgr_->telemetry.reset();
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_FI_GPU_TEMP}), 1000000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_field_update_all(), KIV_ST_OK);
  clock_ += 1000;
  EXPECT_EQ(table_->kiv_field_update_all(), KIV_ST_OK);
  EXPECT_EQ(log.count_at("ERROR", "KivWatchTableImpl: Fail to get the telemetry module"), 2);
}

TEST_F(WatchTableTest, DebugDumpListsTheTables) {
  LogCapture log;
  clock_ = 1700000010000ULL;  // a second divisible by 30
  const kiv_gpu_group_t g = make_group({2});
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_FI_GPU_TEMP}), 1000000, 1.5, 4), KIV_ST_OK);
  pass();
  EXPECT_TRUE(log.has_at("DEBUG",
                         "fields_to_watch_:1 watch_table_:1 job_watch_table_:0 "
                         "health_watch_table_:0 cache stats:fake"));
  EXPECT_TRUE(log.has_at("DEBUG", std::to_string(g) + ",1: age:1.5, samples:4, is_watching:1, "
                                                      "last_update_time:0, update_freq:1000000"));
  EXPECT_TRUE(
      log.has_at("DEBUG",
                 "2,201: age:1.5, samples:4, is_watching:1, last_update_time:1700000010000, "
                 "update_freq:1000000"));
}

// ---- Event path -----------------------------------------------------------------------------

TEST_F(WatchTableTest, ListenStoresGoodEventsAndStampsTheirFields) {
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_EVNT_NOTIF_VMFAULT}), 1000000, 1.0, 1),
            KIV_ST_OK);
  pass();
  notif_->pending = {
      kiv_evnt_notification_t{0, int_value(KIV_EVNT_NOTIF_VMFAULT, 1, 0, kStart + 5000)},
      kiv_evnt_notification_t{1, int_value(KIV_EVNT_NOTIF_VMFAULT, 1, 2, kStart)},
  };
  cache_->samples.clear();
  EXPECT_EQ(table_->kiv_field_listen_notif(1000), KIV_ST_OK);
  EXPECT_EQ(notif_->buffer_sizes, (std::vector<uint32_t>{kMaxTSMIEvents}));
  ASSERT_EQ(cache_->samples.size(), 1u);
  EXPECT_EQ(cache_->samples[0], (RecordingCache::Stored{0, KIV_EVNT_NOTIF_VMFAULT, ""}));
  // The event is stamped 5 s ahead of the table's clock: that counts as the clock's time, so the
  // field is polled again a second later and not only after six.
  EXPECT_EQ(pass(999), Pairs());
  EXPECT_EQ(pass(1).size(), 1u);
}

// A stamp in microseconds is far ahead of any clock in milliseconds.
TEST_F(WatchTableTest, EventStampedInMicrosecondsDelaysNoPolling) {
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_EVNT_NOTIF_VMFAULT}), 1000000, 1.0, 1),
            KIV_ST_OK);
  pass();
  clock_ += 300;
  notif_->pending = {
      kiv_evnt_notification_t{0, int_value(KIV_EVNT_NOTIF_VMFAULT, 1, 0, clock_.load() * 1000)}};
  ASSERT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
  EXPECT_EQ(pass(999), Pairs());
  EXPECT_EQ(pass(1), (Pairs{{0, KIV_EVNT_NOTIF_VMFAULT}}));
}

TEST_F(WatchTableTest, ListenWithoutEventsAnswersTheSourceStatus) {
  notif_->listen_status = KIV_ST_NO_DATA;
  EXPECT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_NO_DATA);
  notif_->listen_status = KIV_ST_OK;
  EXPECT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
  EXPECT_TRUE(cache_->samples.empty());
}

// A source that reports more events than the buffer holds used to make the store read past it.
TEST_F(WatchTableTest, ListenCountIsClampedToTheBuffer) {
  std::vector<uint32_t> gpus(KIV_GROUP_MAX_ENTITIES);
  for (uint32_t i = 0; i < gpus.size(); ++i) gpus[i] = i;
  ASSERT_GE(gpus.size(), kMaxTSMIEvents);
  ASSERT_EQ(table_->kiv_field_watch(make_group(gpus), make_fields({KIV_EVNT_NOTIF_VMFAULT}),
                                    1000000, 1.0, 1),
            KIV_ST_OK);
  for (uint32_t i = 0; i < 100; ++i) {
    notif_->pending.push_back(
        kiv_evnt_notification_t{i, int_value(KIV_EVNT_NOTIF_VMFAULT, 1, 0, kStart)});
  }
  notif_->claimed_count = 1000;
  EXPECT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
  EXPECT_EQ(cache_->samples.size(), kMaxTSMIEvents);
}

// ---- Jobs -----------------------------------------------------------------------------------

TEST_F(WatchTableTest, JobStartRefusals) {
  LogCapture log;
  const kiv_gpu_group_t empty = make_group({});
  std::vector<uint32_t> gpus(17);
  for (uint32_t i = 0; i < gpus.size(); ++i) gpus[i] = i;
  const kiv_gpu_group_t seventeen = make_group(gpus);
  gpus.pop_back();
  const kiv_gpu_group_t sixteen = make_group(gpus);

  EXPECT_EQ(table_->kiv_job_start_stats(sixteen, nullptr, 1000000, {}), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(table_->kiv_job_start_stats(kMissingGroup, "j", 1000000, {}), KIV_ST_GROUP_NOT_FOUND);
  EXPECT_EQ(table_->kiv_job_start_stats(empty, "j", 1000000, {}), KIV_ST_NOT_FOUND);
  EXPECT_TRUE(log.has_at("ERROR", "Fail to start job j. The group " + std::to_string(empty) +
                                      " must contain at least one GPU."));
  EXPECT_EQ(table_->kiv_job_start_stats(seventeen, "j", 1000000, {}), KIV_ST_MAX_LIMIT);
  EXPECT_TRUE(log.has_at("ERROR", "Fail to start job j. The group " + std::to_string(seventeen) +
                                      " has 17 GPUs; a job holds at most 16."));
  EXPECT_TRUE(cache_->job_calls.empty()) << "a refusal leaves no registration";
  EXPECT_EQ(table_->kiv_job_start_stats(sixteen, "j", 1000000, {}), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_job_start_stats(sixteen, "j", 1000000, {}), KIV_ST_ALREADY_EXIST);
  EXPECT_EQ(table_->kiv_job_stop_stats(nullptr, {}), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(table_->kiv_job_remove(nullptr), KIV_ST_BAD_PARAMETER);
}

TEST_F(WatchTableTest, OneJobPerGroupWithItsProcessEvents) {
  const kiv_gpu_group_t g = make_group({0, 1});
  ASSERT_EQ(table_->kiv_job_start_stats(g, "first", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(notif_->listen_sets.size(), 2u);
  EXPECT_EQ(notif_->listen_sets[0].size(), 24u);
  EXPECT_EQ(notif_->listen_sets[1], (Pairs{{0, KIV_EVNT_NOTIF_PROCESS_START},
                                           {0, KIV_EVNT_NOTIF_PROCESS_END},
                                           {1, KIV_EVNT_NOTIF_PROCESS_START},
                                           {1, KIV_EVNT_NOTIF_PROCESS_END}}));
  EXPECT_EQ(pass().size(), 24u);

  EXPECT_EQ(table_->kiv_job_start_stats(g, "second", 1000000, {}), KIV_ST_CONFLICT);
  EXPECT_EQ(table_->kiv_job_stop_stats("first", {}), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_job_stop_stats("first", {}), KIV_ST_NOT_FOUND);
  EXPECT_EQ(table_->kiv_job_start_stats(g, "second", 1000000, {}), KIV_ST_OK);
  cache_->remove_status = KIV_ST_NOT_FOUND;
  EXPECT_EQ(table_->kiv_job_remove("first"), KIV_ST_NOT_FOUND) << "the cache's answer";
  EXPECT_EQ(table_->kiv_job_remove_all(), KIV_ST_OK);
  EXPECT_EQ(cache_->job_calls,
            (std::vector<std::string>{"start first", "evict", "stop first", "start second", "evict",
                                      "remove first", "stop second", "remove all"}));
  EXPECT_EQ(pass(5000), Pairs()) << "no job watch is left";
}

TEST_F(WatchTableTest, FullCacheStopsTheOldestOrphanedJobOnly) {
  LogCapture log;
  const kiv_gpu_group_t a = make_group({0});
  const kiv_gpu_group_t b = make_group({1});
  const kiv_gpu_group_t c = make_group({2});
  const kiv_gpu_group_t d = make_group({3});
  ASSERT_EQ(table_->kiv_job_start_stats(a, "a", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_job_start_stats(b, "b", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_job_start_stats(c, "c", 1000000, {}), KIV_ST_OK);

  cache_->full_starts = 1;
  EXPECT_EQ(table_->kiv_job_start_stats(d, "d", 1000000, {}), KIV_ST_MAX_LIMIT)
      << "no job is orphaned";

  ASSERT_EQ(groups_->kiv_group_gpu_destroy(c), KIV_ST_OK);
  ASSERT_EQ(groups_->kiv_group_gpu_destroy(b), KIV_ST_OK);
  cache_->full_starts = 1;
  cache_->job_calls.clear();
  EXPECT_EQ(table_->kiv_job_start_stats(d, "d", 1000000, {}), KIV_ST_OK);
  EXPECT_TRUE(log.has_at("WARN", "Stopping job b, whose GPU group was destroyed, to make room"));
  EXPECT_FALSE(log.has_at("WARN", "Stopping job c"));
  EXPECT_EQ(cache_->job_calls, (std::vector<std::string>{"start d", "stop b", "start d", "evict"}));
  // The orphan's watch really ended although its group is gone.
  EXPECT_EQ(table_->kiv_job_stop_stats("b", {}), KIV_ST_NOT_FOUND);
  const Pairs read = pass(5000);
  EXPECT_TRUE(std::none_of(read.begin(), read.end(),
                           [](const std::pair<uint32_t, uint32_t>& p) { return p.first == 1; }));
  EXPECT_EQ(table_->kiv_job_stop_stats("c", {}), KIV_ST_OK) << "a destroyed group stops cleanly";
}

// A job whose watch was ended by a direct unwatch and then forgotten used to answer not-found to
// every stop and run forever.
TEST_F(WatchTableTest, JobWhoseWatchWasEndedFromOutsideStillStops) {
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_job_start_stats(g, "j", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_unwatch(g, JOB_FIELD_ID), KIV_ST_OK);
  pass(1);  // the clean-up forgets the ended watch (age 0)
  ASSERT_EQ(table_->kiv_field_unwatch(g, JOB_FIELD_ID), KIV_ST_NOT_FOUND);
  EXPECT_EQ(table_->kiv_job_stop_stats("j", {}), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_job_stop_stats("j", {}), KIV_ST_NOT_FOUND);
  EXPECT_EQ(cache_->job_calls, (std::vector<std::string>{"start j", "evict", "stop j"}));
}

// Removing such a job used to end the watch of a later job on the same group, which then
// collected nothing.
TEST_F(WatchTableTest, RemovingAnOlderJobKeepsTheLaterJobsWatch) {
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_job_start_stats(g, "old", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_unwatch(g, JOB_FIELD_ID), KIV_ST_OK);
  pass(1);
  ASSERT_EQ(table_->kiv_job_start_stats(g, "new", 1000000, {}), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_job_remove("old"), KIV_ST_OK);
  cache_->job_samples.clear();
  EXPECT_EQ(pass(1000).size(), 12u) << "the later job's watch goes on";
  ASSERT_FALSE(cache_->job_samples.empty());
  for (const auto& s : cache_->job_samples) EXPECT_EQ(s.owner, "new");
  EXPECT_EQ(table_->kiv_job_stop_stats("new", {}), KIV_ST_OK);
  EXPECT_EQ(pass(1000), Pairs());
}

// Once a job's watch was ended from outside and the key watched again by a user, stopping the job
// used to end the user's watch.
TEST_F(WatchTableTest, StoppingAJobLeavesAUsersWatchOfItsKey) {
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_job_start_stats(g, "j", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_unwatch(g, JOB_FIELD_ID), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(g, JOB_FIELD_ID, 500000, 10.0, 5), KIV_ST_OK);
  EXPECT_EQ(pass().size(), 12u);
  EXPECT_EQ(table_->kiv_job_stop_stats("j", {}), KIV_ST_OK);
  EXPECT_EQ(pass(500).size(), 12u) << "the user's watch goes on";
  EXPECT_EQ(table_->kiv_field_unwatch(g, JOB_FIELD_ID), KIV_ST_OK);
  EXPECT_EQ(pass(500), Pairs());
}

TEST_F(WatchTableTest, FailedEventSetUpUndoesTheJob) {
  const kiv_gpu_group_t g = make_group({0});
  notif_->fail_listen_set_call = 2;  // the process events of the first start
  EXPECT_EQ(table_->kiv_job_start_stats(g, "j", 1000000, {}), KIV_ST_NOT_SUPPORTED);
  EXPECT_EQ(cache_->job_calls, (std::vector<std::string>{"start j", "remove j"}));
  EXPECT_EQ(notif_->listening(0), 0) << "the refused pairs were counted all the same";
  ASSERT_EQ(telemetry_->unwatches.size(), 1u);
  EXPECT_EQ(telemetry_->unwatches[0].size(), 12u);
  EXPECT_EQ(table_->kiv_job_stop_stats("j", {}), KIV_ST_NOT_FOUND);
  EXPECT_EQ(table_->kiv_job_start_stats(g, "j", 1000000, {}), KIV_ST_OK);
}

// A job's end used to stop listening once for every pair of the job whose field is a process
// event, and those include the job field group's own pairs when that group holds one: each end
// took away more than its start added, and the events of other watches and jobs on the GPU
// stopped while they still ran.
struct ListenStep {
  enum Action { kWatch, kUnwatch, kStart, kFailedStart, kStop, kRemove, kRemoveAll } action;
  const char* job;
  int listening;  // GPU 0's count after the step
};

struct JobListenCase {
  const char* name;
  std::vector<ListenStep> steps;
};

void PrintTo(const JobListenCase& c, std::ostream* os) { *os << c.name; }

class JobListenTest : public WatchTableTest,
                      public ::testing::WithParamInterface<JobListenCase> {};

TEST_P(JobListenTest, AJobsEndTakesAwayWhatItsStartAdded) {
  ASSERT_EQ(groups_->kiv_group_field_add_field(JOB_FIELD_ID, KIV_EVNT_NOTIF_PROCESS_START),
            KIV_ST_OK);
  notif_->only_listened_gpus = true;
  const kiv_gpu_group_t user_group = make_group({0});
  const kiv_field_grp_t faults = make_fields({KIV_EVNT_NOTIF_VMFAULT});
  bool user_watches = false;
  std::set<std::string> running;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const ListenStep& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    switch (step.action) {
      case ListenStep::kWatch:
        ASSERT_EQ(table_->kiv_field_watch(user_group, faults, 1000000, 1.0, 1), KIV_ST_OK);
        user_watches = true;
        break;
      case ListenStep::kUnwatch:
        ASSERT_EQ(table_->kiv_field_unwatch(user_group, faults), KIV_ST_OK);
        user_watches = false;
        break;
      case ListenStep::kStart:
        ASSERT_EQ(table_->kiv_job_start_stats(make_group({0}), step.job, 1000000, {}), KIV_ST_OK);
        running.insert(step.job);
        break;
      case ListenStep::kFailedStart:
        // The source refuses the job's process events: the call after the job's watch.
        notif_->fail_listen_set_call = notif_->listen_sets.size() + 2;
        ASSERT_EQ(table_->kiv_job_start_stats(make_group({0}), step.job, 1000000, {}),
                  KIV_ST_NOT_SUPPORTED);
        notif_->fail_listen_set_call = 0;
        break;
      case ListenStep::kStop:
        ASSERT_EQ(table_->kiv_job_stop_stats(step.job, {}), KIV_ST_OK);
        running.erase(step.job);
        break;
      case ListenStep::kRemove:
        ASSERT_EQ(table_->kiv_job_remove(step.job), KIV_ST_OK);
        running.erase(step.job);
        break;
      case ListenStep::kRemoveAll:
        ASSERT_EQ(table_->kiv_job_remove_all(), KIV_ST_OK);
        running.clear();
        break;
    }
    EXPECT_EQ(notif_->listening(0), step.listening);

    // Whoever still listens gets its events: the user's faults reach the sample cache, a process
    // start reaches every running job.
    notif_->pending = {
        kiv_evnt_notification_t{0, int_value(KIV_EVNT_NOTIF_VMFAULT, 1, 0, kStart)},
        kiv_evnt_notification_t{0, int_value(KIV_EVNT_NOTIF_PROCESS_START, 1, 0, kStart)}};
    cache_->samples.clear();
    cache_->job_samples.clear();
    ASSERT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
    const bool faults_cached =
        std::find(cache_->samples.begin(), cache_->samples.end(),
                  RecordingCache::Stored{0, KIV_EVNT_NOTIF_VMFAULT, ""}) != cache_->samples.end();
    EXPECT_EQ(faults_cached, user_watches) << "the user's faults are delivered";
    std::set<std::string> told;
    for (const auto& s : cache_->job_samples) told.insert(s.owner);
    EXPECT_EQ(told, running) << "the jobs that take a process start";
  }
}

// Counts: a user's watch of one event adds 1; a job adds 1 for its field group's process-start
// pair and 2 for its own process events.
const JobListenCase kJobListenCases[] = {
    {"AUsersWatchOutlivesJobs",
     {{ListenStep::kWatch, "", 1},
      {ListenStep::kStart, "a", 4},
      {ListenStep::kStop, "a", 1},
      {ListenStep::kFailedStart, "b", 1},
      {ListenStep::kStart, "c", 4},
      {ListenStep::kRemove, "c", 1},
      {ListenStep::kUnwatch, "", 0}}},
    {"ALaterJobOutlivesEarlierOnes",
     {{ListenStep::kStart, "a", 3},
      {ListenStep::kStart, "b", 6},
      {ListenStep::kStart, "c", 9},
      {ListenStep::kStop, "a", 6},
      {ListenStep::kRemove, "b", 3},
      {ListenStep::kRemoveAll, "", 0}}},
};
INSTANTIATE_TEST_SUITE_P(Cases, JobListenTest, ::testing::ValuesIn(kJobListenCases),
                         [](const ::testing::TestParamInfo<JobListenCase>& i) {
                           return i.param.name;
                         });

// ---- Health ---------------------------------------------------------------------------------

TEST_F(WatchTableTest, HealthSetBuildsItsFieldGroupAndBaselines) {
  const kiv_gpu_group_t g = make_group({0});
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_PCIE_REPLAY_COUNT}] = 4;
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE | KIV_HEALTH_WATCH_POWER), KIV_ST_OK);
  kiv_field_grp_t ids[64];
  uint32_t count = 0;
  ASSERT_EQ(groups_->kiv_group_field_get_all_ids(ids, &count), KIV_ST_OK);
  ASSERT_EQ(count, 1u);
  kiv_field_group_info_t info;
  ASSERT_EQ(groups_->kiv_group_field_get_info(ids[0], &info), KIV_ST_OK);
  EXPECT_STREQ(info.group_name, "health-field-group");
  EXPECT_EQ(
      std::vector<kiv_field_t>(info.field_ids, info.field_ids + info.count),
      (std::vector<kiv_field_t>{KIV_HEALTH_PCIE_REPLAY_COUNT, KIV_HEALTH_POWER_THROTTLE_TIME}));
  unsigned int components = 0;
  EXPECT_EQ(table_->kiv_health_get(g, &components), KIV_ST_OK);
  EXPECT_EQ(components, 33u);
  EXPECT_EQ(
      cache_->baselines,
      (std::vector<RecordingCache::Stored>{{0, KIV_HEALTH_PCIE_REPLAY_COUNT, std::to_string(g)}}))
      << "only good readings become baselines";
  EXPECT_EQ(pass(),
            (Pairs{{0, KIV_HEALTH_PCIE_REPLAY_COUNT}, {0, KIV_HEALTH_POWER_THROTTLE_TIME}}));

  LogCapture log;
  EXPECT_EQ(table_->kiv_health_set(g, 64), KIV_ST_BAD_PARAMETER);
  EXPECT_TRUE(
      log.has_at("ERROR", "Fail to health set. The components must contain at least one watch."));
  EXPECT_EQ(table_->kiv_health_get(g, &components), KIV_ST_OK);
  EXPECT_EQ(components, 0u) << "a refused set still removes the earlier watch";
  EXPECT_EQ(field_group_count(), 0u);
  EXPECT_EQ(table_->kiv_health_clear(g), KIV_ST_NOT_FOUND);
  kiv_health_response_t response;
  EXPECT_EQ(table_->kiv_health_check(g, &response), KIV_ST_NOT_FOUND);
  EXPECT_EQ(table_->kiv_health_check(g, nullptr), KIV_ST_BAD_PARAMETER);
  EXPECT_EQ(table_->kiv_health_get(g, nullptr), KIV_ST_BAD_PARAMETER);
}

struct Incident {
  uint32_t code;
  kiv_health_result_t health;
  std::string text;
};

constexpr uint64_t kDayMs = 86400000;
constexpr uint64_t kWeekMs = 7 * kDayMs;

struct JudgementCase {
  const char* name;
  uint32_t components;
  std::map<kiv_field_t, int64_t> current;  // GPU 0's readings; others are not supported
  std::map<kiv_field_t, int64_t> start;    // GPU 0's first health sample in the window
  std::vector<Incident> incidents;
  kiv_health_result_t overall;
  // GPU 0's kept retired-page readings, as (ms before now, count), oldest first.
  std::vector<std::pair<uint64_t, int64_t>> week = {};
};

void PrintTo(const JudgementCase& c, std::ostream* os) { *os << c.name; }

// The judgement alone, against a fetcher of current readings and a cache of window starts.
class JudgeTest : public ::testing::Test {
 protected:
  // The windows end at the current whole second.
  uint64_t now() const { return clock_.load() / 1000 * 1000; }

  std::atomic<uint64_t> clock_{kStart + 789};
  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
  std::shared_ptr<RecordingCache> cache_ = std::make_shared<RecordingCache>();
  KivHealthJudge judge_{fetcher_, cache_, [this] { return clock_.load(); }};
};

class JudgementTest : public JudgeTest, public ::testing::WithParamInterface<JudgementCase> {};

TEST_P(JudgementTest, Check) {
  const JudgementCase& c = GetParam();
  const kiv_gpu_group_t g = 1;
  for (const auto& r : c.current) fetcher_->current[KivFieldKey{0, r.first}] = r.second;
  for (const auto& s : c.start) cache_->health_start[KivFieldKey{0, s.first}] = s.second;
  KivWeekReadings week;
  for (const auto& r : c.week) week[0].push_back(KivHealthReading{now() - r.first, r.second});

  kiv_health_response_t response;
  std::memset(&response, 0xA5, sizeof(response));
  ASSERT_EQ(judge_.check(g, c.components, {0}, week, &response), KIV_ST_OK);
  EXPECT_EQ(response.overall_health, c.overall);
  ASSERT_EQ(response.incidents_count, c.incidents.size());
  for (size_t i = 0; i < c.incidents.size(); ++i) {
    EXPECT_EQ(response.incidents[i].gpu_index, 0u);
    EXPECT_EQ(response.incidents[i].error.code, c.incidents[i].code) << i;
    EXPECT_EQ(response.incidents[i].health, c.incidents[i].health) << i;
    EXPECT_STREQ(response.incidents[i].error.msg, c.incidents[i].text.c_str()) << i;
  }
}

constexpr uint32_t kMem = KIV_HEALTH_WATCH_MEM;
const JudgementCase kJudgementCases[] = {
    {"EightReplaysPass",
     KIV_HEALTH_WATCH_PCIE,
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 18}},
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 10}},
     {},
     KIV_HEALTH_RESULT_PASS},
    {"NineReplaysWarn",
     KIV_HEALTH_WATCH_PCIE,
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 19}},
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 10}},
     {{1000, KIV_HEALTH_RESULT_WARN,
       "Detected 9 PCIe replays per minute exceeding the max limit 8."}},
     KIV_HEALTH_RESULT_WARN},
    // A counter below its window start was reset: the later reading is the count.
    {"ResetCounterCountsFromZero",
     KIV_HEALTH_WATCH_PCIE,
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 12}},
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 1000}},
     {{1000, KIV_HEALTH_RESULT_WARN,
       "Detected 12 PCIe replays per minute exceeding the max limit 8."}},
     KIV_HEALTH_RESULT_WARN},
    {"ResetCounterBelowTheLimitPasses",
     KIV_HEALTH_WATCH_PCIE,
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 3}},
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 1000}},
     {},
     KIV_HEALTH_RESULT_PASS},
    {"MissingHistoryIsNoIncident",
     KIV_HEALTH_WATCH_PCIE,
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 100}},
     {},
     {},
     KIV_HEALTH_RESULT_PASS},
    {"NoTorvErrors",
     KIV_HEALTH_WATCH_TORV,
     {{KIV_HEALTH_TORV_ERROR, 0}},
     {},
     {},
     KIV_HEALTH_RESULT_PASS},
    {"SingleTorvError",
     KIV_HEALTH_WATCH_TORV,
     {{KIV_HEALTH_TORV_ERROR, 1}},
     {},
     {{1007, KIV_HEALTH_RESULT_FAIL, "Detected a single TORV error."}},
     KIV_HEALTH_RESULT_FAIL},
    // FAIL stays FAIL when a WARN follows.
    {"MultipleTorvErrorsThenThrottling",
     KIV_HEALTH_WATCH_TORV | KIV_HEALTH_WATCH_THERMAL,
     {{KIV_HEALTH_TORV_ERROR, 2}, {KIV_HEALTH_THERMAL_THROTTLE_TIME, 50}},
     {{KIV_HEALTH_THERMAL_THROTTLE_TIME, 20}},
     {{1008, KIV_HEALTH_RESULT_FAIL, "Detected multiple TORV errors."},
      {1005, KIV_HEALTH_RESULT_WARN,
       "Detected 30 clock throttling due to thermal violation in the last minute."}},
     KIV_HEALTH_RESULT_FAIL},
    {"PowerThrottling",
     KIV_HEALTH_WATCH_POWER,
     {{KIV_HEALTH_POWER_THROTTLE_TIME, 7}},
     {{KIV_HEALTH_POWER_THROTTLE_TIME, 2}},
     {{1006, KIV_HEALTH_RESULT_WARN,
       "Detected 5 clock throttling due to power violation in the last minute."}},
     KIV_HEALTH_RESULT_WARN},
    {"NoThrottling",
     KIV_HEALTH_WATCH_POWER | KIV_HEALTH_WATCH_THERMAL,
     {{KIV_HEALTH_POWER_THROTTLE_TIME, 2}, {KIV_HEALTH_THERMAL_THROTTLE_TIME, 2}},
     {{KIV_HEALTH_POWER_THROTTLE_TIME, 2}, {KIV_HEALTH_THERMAL_THROTTLE_TIME, 2}},
     {},
     KIV_HEALTH_RESULT_PASS},
    {"EccAndPendingPages",
     kMem,
     {{KIV_FI_ECC_UNCORRECT_TOTAL, 3},
      {KIV_HEALTH_PENDING_PAGE_NUM, 2},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {},
     {{1001, KIV_HEALTH_RESULT_FAIL, "Detected 3 uncorrectable ECC error(s) since last GPU reset."},
      {1002, KIV_HEALTH_RESULT_WARN, "Detected 2 pending retired page(s)."}},
     KIV_HEALTH_RESULT_FAIL},
    {"UnsupportedEccIsSkipped",
     kMem,
     {{KIV_HEALTH_PENDING_PAGE_NUM, 1},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {},
     {{1002, KIV_HEALTH_RESULT_WARN, "Detected 1 pending retired page(s)."}},
     KIV_HEALTH_RESULT_WARN},
    {"RetiredAboveLimitEndsTheCheck",
     kMem,
     {{KIV_FI_ECC_UNCORRECT_TOTAL, 0},
      {KIV_HEALTH_PENDING_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 10},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {{KIV_HEALTH_RETIRED_PAGE_NUM, 1}},
     {{1003, KIV_HEALTH_RESULT_FAIL, "Detected 10 retired pages exceeding the max limit: 8."}},
     KIV_HEALTH_RESULT_FAIL},
    {"TwoPagesRetiredThisWeek",
     kMem,
     {{KIV_FI_ECC_UNCORRECT_TOTAL, 0},
      {KIV_HEALTH_PENDING_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 3},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {},
     {{1004, KIV_HEALTH_RESULT_FAIL, "Detected 2 retired pages more than one in the last week."}},
     KIV_HEALTH_RESULT_FAIL,
     {{8 * kDayMs, 1}}},
    {"OnePageRetiredThisWeek",
     kMem,
     {{KIV_FI_ECC_UNCORRECT_TOTAL, 0},
      {KIV_HEALTH_PENDING_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 3},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {},
     {},
     KIV_HEALTH_RESULT_PASS,
     {{8 * kDayMs, 2}}},
    // The newest kept reading at or before the window's start begins it; later ones are inside.
    {"WeekStartsFromTheNewestReadingAtOrBeforeIt",
     kMem,
     {{KIV_FI_ECC_UNCORRECT_TOTAL, 0},
      {KIV_HEALTH_PENDING_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 5},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {{KIV_HEALTH_RETIRED_PAGE_NUM, 4}},
     {{1004, KIV_HEALTH_RESULT_FAIL, "Detected 3 retired pages more than one in the last week."}},
     KIV_HEALTH_RESULT_FAIL,
     {{9 * kDayMs, 0}, {kWeekMs, 2}, {3 * kDayMs, 4}}},
    // Younger than a week: the set-time reading starts the window, whatever the cache still holds.
    {"YoungWatchStartsFromItsFirstReading",
     kMem,
     {{KIV_FI_ECC_UNCORRECT_TOTAL, 0},
      {KIV_HEALTH_PENDING_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 3},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {{KIV_HEALTH_RETIRED_PAGE_NUM, 2}},
     {{1004, KIV_HEALTH_RESULT_FAIL, "Detected 2 retired pages more than one in the last week."}},
     KIV_HEALTH_RESULT_FAIL,
     {{450000, 1}}},
    {"NoKeptReadingsReadTheCache",
     kMem,
     {{KIV_FI_ECC_UNCORRECT_TOTAL, 0},
      {KIV_HEALTH_PENDING_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 3},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {{KIV_HEALTH_RETIRED_PAGE_NUM, 1}},
     {{1004, KIV_HEALTH_RESULT_FAIL, "Detected 2 retired pages more than one in the last week."}},
     KIV_HEALTH_RESULT_FAIL},
    // Counts are unsigned: one past the signed range is still a count, not "below zero".
    {"CountsPastTheSignedRange",
     kMem,
     {{KIV_FI_ECC_UNCORRECT_TOTAL, INT64_MIN},
      {KIV_HEALTH_PENDING_PAGE_NUM, INT64_MIN},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {},
     {{1001, KIV_HEALTH_RESULT_FAIL,
       "Detected 9223372036854775808 uncorrectable ECC error(s) since last GPU reset."},
      {1002, KIV_HEALTH_RESULT_WARN, "Detected 9223372036854775808 pending retired page(s)."}},
     KIV_HEALTH_RESULT_FAIL},
    {"ValidEeprom",
     KIV_HEALTH_WATCH_EEPROM,
     {{KIV_HEALTH_EEPROM_CONFIG_VALID, 1}},
     {},
     {},
     KIV_HEALTH_RESULT_PASS},
    // The EEPROM incident used to depend on a status the fetcher never answers.
    {"CorruptEeprom",
     KIV_HEALTH_WATCH_EEPROM,
     {{KIV_HEALTH_EEPROM_CONFIG_VALID, 0}},
     {},
     {{1009, KIV_HEALTH_RESULT_WARN, "Detected a corrupt EEPROM since last GPU reset."}},
     KIV_HEALTH_RESULT_WARN},
    {"UnsupportedEeprom", KIV_HEALTH_WATCH_EEPROM, {}, {}, {}, KIV_HEALTH_RESULT_PASS},
};
INSTANTIATE_TEST_SUITE_P(Cases, JudgementTest, ::testing::ValuesIn(kJudgementCases),
                         [](const ::testing::TestParamInfo<JudgementCase>& i) {
                           return i.param.name;
                         });

// What one component's check answers: a reading the device cannot give is no failure, any other
// failed read is answered.
struct AnswerCase {
  const char* name;
  kiv_health_system_t component;
  std::map<kiv_field_t, int64_t> current;  // GPU 0's readings; others are not supported
  std::set<kiv_field_t> failing;           // GPU 0's readings that fail otherwise
  kiv_status_t answer;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public JudgeTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, Component) {
  const AnswerCase& c = GetParam();
  for (const auto& r : c.current) fetcher_->current[KivFieldKey{0, r.first}] = r.second;
  for (kiv_field_t f : c.failing) fetcher_->failing.insert(KivFieldKey{0, f});
  kiv_health_response_t response;
  std::memset(&response, 0, sizeof(response));
  EXPECT_EQ(judge_.check_component(c.component, 1, 0, KivWeekReadings(), &response), c.answer);
  EXPECT_EQ(response.incidents_count, 0u);
}

const AnswerCase kAnswerCases[] = {
    // The EEPROM state is a health field: the fetcher marks it with the service's status.
    {"UnsupportedEepromIsNoFailure", KIV_HEALTH_WATCH_EEPROM, {}, {}, KIV_ST_OK},
    {"FailedEepromReadIsAnswered",
     KIV_HEALTH_WATCH_EEPROM,
     {},
     {KIV_HEALTH_EEPROM_CONFIG_VALID},
     KIV_ST_SMI_ERROR},
    // The ECC count is a library reading: the library's not-supported status skips it.
    {"UnsupportedEccIsSkipped",
     KIV_HEALTH_WATCH_MEM,
     {{KIV_HEALTH_PENDING_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {},
     KIV_ST_OK},
    {"FailedEccReadIsAnswered",
     KIV_HEALTH_WATCH_MEM,
     {{KIV_HEALTH_PENDING_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_NUM, 0},
      {KIV_HEALTH_RETIRED_PAGE_LIMIT, 8}},
     {KIV_FI_ECC_UNCORRECT_TOTAL},
     KIV_ST_SMI_ERROR},
    {"MissingHistoryIsAnswered",
     KIV_HEALTH_WATCH_PCIE,
     {{KIV_HEALTH_PCIE_REPLAY_COUNT, 3}},
     {},
     KIV_ST_NOT_FOUND},
    {"UnsupportedTorvIsAnswered", KIV_HEALTH_WATCH_TORV, {}, {}, KIV_ST_SMI_ERROR},
};
INSTANTIATE_TEST_SUITE_P(Cases, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) {
                           return i.param.name;
                         });

TEST_F(WatchTableTest, HealthCheckReadsItsWindowsAndLogsMissingHistory) {
  LogCapture log;
  const kiv_gpu_group_t g = make_group({0});
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_PCIE_REPLAY_COUNT}] = 100;
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_RETIRED_PAGE_NUM}] = 1;
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_RETIRED_PAGE_LIMIT}] = 8;
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_PENDING_PAGE_NUM}] = 0;
  cache_->health_start[KivFieldKey{0, KIV_HEALTH_RETIRED_PAGE_NUM}] = 1;
  clock_ += 789;  // the windows start on whole seconds
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE | kMem), KIV_ST_OK);
  cache_->health_samples.clear();
  kiv_health_response_t response;
  ASSERT_EQ(table_->kiv_health_check(g, &response), KIV_ST_OK);
  EXPECT_EQ(response.incidents_count, 0u);
  EXPECT_TRUE(log.has_at("ERROR", "Error get gpu: 0 field: 3001 history data. Return: 6"));
  const uint64_t now = (kStart + 789) / 1000 * 1000;
  // The weekly window starts from the reading kept at set time, not from the cache.
  EXPECT_EQ(cache_->window_starts, (std::vector<uint64_t>{now - 60000}));
  EXPECT_EQ(cache_->health_samples.size(), 4u) << "the refresh stores each good reading";
}

// A check that stored nothing, because its refresh read failed or the group was gone, used to
// take each pair's half-second health slot all the same, and the next pass's good value was
// dropped.
struct HealthSlotCase {
  const char* name;
  bool read_fails;
  bool group_destroyed;
  kiv_status_t answer;
};

class HealthSlotTest : public WatchTableTest,
                       public ::testing::WithParamInterface<HealthSlotCase> {};

TEST_P(HealthSlotTest, ACheckThatStoresNothingLeavesTheSlotToThePass) {
  const HealthSlotCase& c = GetParam();
  const kiv_gpu_group_t g = make_group({0});
  fetcher_->set(0, KIV_HEALTH_PCIE_REPLAY_COUNT, 4);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  ASSERT_EQ(pass().size(), 1u);
  ASSERT_EQ(cache_->health_samples.size(), 1u);
  cache_->health_samples.clear();

  clock_ += 800;
  if (c.read_fails) fetcher_->failing.insert(KivFieldKey{0, KIV_HEALTH_PCIE_REPLAY_COUNT});
  if (c.group_destroyed) {
    ASSERT_EQ(groups_->kiv_group_gpu_destroy(g), KIV_ST_OK);
  }
  kiv_health_response_t response;
  EXPECT_EQ(table_->kiv_health_check(g, &response), c.answer);
  EXPECT_TRUE(cache_->health_samples.empty()) << "the check stored nothing";

  EXPECT_EQ(pass(200), (Pairs{{0, KIV_HEALTH_PCIE_REPLAY_COUNT}}));
  EXPECT_EQ(cache_->health_samples, (std::vector<RecordingCache::Stored>{
                                        {0, KIV_HEALTH_PCIE_REPLAY_COUNT, std::to_string(g)}}));
}

const HealthSlotCase kHealthSlotCases[] = {
    {"RefreshReadFails", true, false, KIV_ST_OK},
    {"GroupDestroyed", false, true, KIV_ST_GROUP_NOT_FOUND},
};
INSTANTIATE_TEST_SUITE_P(Cases, HealthSlotTest, ::testing::ValuesIn(kHealthSlotCases),
                         [](const ::testing::TestParamInfo<HealthSlotCase>& i) {
                           return i.param.name;
                         });

// The incident list is full at 64 and nothing is written past it, even when it fills up in the
// middle of a component's check.
TEST_F(WatchTableTest, HealthCheckStopsAtSixtyFourIncidents) {
  std::vector<uint32_t> gpus;
  for (uint32_t gpu = 0; gpu < 14; ++gpu) {
    gpus.push_back(gpu);
    // TORV, ECC, pending pages, retired above the limit, EEPROM: 5 incidents per GPU.
    fetcher_->current[KivFieldKey{gpu, KIV_HEALTH_TORV_ERROR}] = 1;
    fetcher_->current[KivFieldKey{gpu, KIV_FI_ECC_UNCORRECT_TOTAL}] = 1;
    fetcher_->current[KivFieldKey{gpu, KIV_HEALTH_PENDING_PAGE_NUM}] = 1;
    fetcher_->current[KivFieldKey{gpu, KIV_HEALTH_RETIRED_PAGE_NUM}] = 9;
    fetcher_->current[KivFieldKey{gpu, KIV_HEALTH_RETIRED_PAGE_LIMIT}] = 8;
    fetcher_->current[KivFieldKey{gpu, KIV_HEALTH_EEPROM_CONFIG_VALID}] = 0;
  }
  // GPU 0 raises only ECC and pending pages: 2 + 12 * 5 = 62, so GPU 13's ECC incident is the
  // 64th and its pending pages would be the 65th.
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_TORV_ERROR}] = 0;
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_RETIRED_PAGE_NUM}] = 0;
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_EEPROM_CONFIG_VALID}] = 1;
  const kiv_gpu_group_t g = make_group(gpus);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_TORV | kMem | KIV_HEALTH_WATCH_EEPROM),
            KIV_ST_OK);
  struct Guarded {
    kiv_health_response_t response;
    unsigned char after[256];
  };
  std::unique_ptr<Guarded> guarded(new Guarded);
  std::memset(guarded.get(), 0x5A, sizeof(Guarded));
  LogCapture log;
  EXPECT_EQ(table_->kiv_health_check(g, &guarded->response), KIV_ST_MAX_LIMIT);
  EXPECT_EQ(guarded->response.incidents_count, 64u);
  EXPECT_EQ(guarded->response.incidents[63].gpu_index, 13u);
  EXPECT_EQ(guarded->response.incidents[63].error.code,
            uint32_t{KIV_FR_ECC_UNCORRECTABLE_DETECTED});
  EXPECT_TRUE(log.has_at("WARN", "Health incidents are full!"));
  EXPECT_TRUE(std::all_of(guarded->after, guarded->after + sizeof(guarded->after),
                          [](unsigned char b) { return b == 0x5A; }));
}

// A health watch whose field watch is gone used to be impossible to clear.
TEST_F(WatchTableTest, HealthClearGoesOnWhenItsWatchIsGone) {
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  kiv_field_grp_t ids[64];
  uint32_t count = 0;
  ASSERT_EQ(groups_->kiv_group_field_get_all_ids(ids, &count), KIV_ST_OK);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(table_->kiv_field_unwatch(g, ids[0]), KIV_ST_OK);
  pass(5000);  // the clean-up forgets the ended watch
  ASSERT_EQ(table_->kiv_field_unwatch(g, ids[0]), KIV_ST_NOT_FOUND);

  EXPECT_EQ(table_->kiv_health_clear(g), KIV_ST_OK);
  EXPECT_EQ(field_group_count(), 0u);
  EXPECT_EQ(cache_->health_clears, (std::vector<kiv_gpu_group_t>{g}));
  unsigned int components = 1;
  EXPECT_EQ(table_->kiv_health_get(g, &components), KIV_ST_OK);
  EXPECT_EQ(components, 0u);
}

TEST_F(WatchTableTest, HealthClearOfADestroyedGroup) {
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  ASSERT_EQ(groups_->kiv_group_gpu_destroy(g), KIV_ST_OK);
  EXPECT_EQ(table_->kiv_health_clear(g), KIV_ST_OK);
  EXPECT_EQ(field_group_count(), 0u);
  EXPECT_EQ(pass(), Pairs()) << "its fields are no longer polled";
}

TEST_F(WatchTableTest, HealthSetWhoseWatchFailsLeavesNothing) {
  const kiv_gpu_group_t g = make_group({0});
  // The set resolves the field group once itself; the watch's own resolution fails.
  groups_->field_info_calls = 0;
  groups_->fail_field_info_from = 2;
  EXPECT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_FLDGROUP_NOT_FOUND);
  groups_->fail_field_info_from = 0;
  EXPECT_EQ(field_group_count(), 0u);
  unsigned int components = 1;
  EXPECT_EQ(table_->kiv_health_get(g, &components), KIV_ST_OK);
  EXPECT_EQ(components, 0u);
  EXPECT_EQ(table_->kiv_health_clear(g), KIV_ST_NOT_FOUND);
  EXPECT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
}

// Two sets racing on one group used to leave a field group and a watch behind.
TEST_F(WatchTableTest, ConcurrentHealthSetsLeaveOneWatch) {
  const kiv_gpu_group_t g = make_group({0});
  // A slow baseline read holds each set between its table entry and its watch, where the other
  // set's clear used to cut in.
  fetcher_->read_delay_us = 200;
  auto setter = [&] {
    for (int i = 0; i < 100; ++i) table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE);
  };
  std::thread first(setter);
  std::thread second(setter);
  first.join();
  second.join();
  EXPECT_EQ(field_group_count(), 1u);
  EXPECT_EQ(table_->kiv_health_clear(g), KIV_ST_OK);
  EXPECT_EQ(field_group_count(), 0u);
  EXPECT_EQ(pass(), Pairs());
}

// ---- Empty collaborators --------------------------------------------------------------------

// Values and events that arrive with no cache manager behind the table are stored nowhere.
TEST_F(WatchTableTest, NoCacheManagerIsNoCrash) {
  KivWatchTableImpl no_cache(groups_, nullptr, fetcher_, module_mgr_, notif_,
                             [this] { return clock_.load(); });
  const kiv_gpu_group_t g = make_group({0});
  fetcher_->current[KivFieldKey{0, KIV_HEALTH_PCIE_REPLAY_COUNT}] = 4;
  ASSERT_EQ(no_cache.kiv_job_start_stats(g, "j", 1000, {}), KIV_ST_OK);
  ASSERT_EQ(no_cache.kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  EXPECT_EQ(no_cache.kiv_field_update_all(), KIV_ST_OK);
  EXPECT_EQ(telemetry_->read_count(), 1u);
  notif_->pending = {
      kiv_evnt_notification_t{0, int_value(KIV_EVNT_NOTIF_PROCESS_START, 1, 0, kStart)}};
  EXPECT_EQ(no_cache.kiv_field_listen_notif(10), KIV_ST_OK);
  kiv_health_response_t response;
  EXPECT_EQ(no_cache.kiv_health_check(g, &response), KIV_ST_OK);
  EXPECT_EQ(response.incidents_count, 0u);
  EXPECT_EQ(no_cache.kiv_health_clear(g), KIV_ST_OK);
  EXPECT_EQ(no_cache.kiv_job_stop_stats("j", {}), KIV_ST_OK);
}

TEST_F(WatchTableTest, EmptyCollaboratorsAreNoCrash) {
  KivWatchTableImpl bare(groups_, nullptr, nullptr, nullptr, nullptr);
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t f = make_fields({KIV_FI_GPU_TEMP, KIV_EVNT_NOTIF_VMFAULT});
  EXPECT_EQ(bare.kiv_field_watch(g, f, 1000, 1.0, 1), KIV_ST_OK);
  EXPECT_EQ(bare.kiv_field_update_all(), KIV_ST_OK);
  EXPECT_EQ(bare.kiv_field_listen_notif(10), KIV_ST_NOT_SUPPORTED);
  EXPECT_EQ(bare.kiv_field_unwatch(g, f), KIV_ST_OK);
  const kiv_gpu_group_t jobs = make_group({1});
  EXPECT_EQ(bare.kiv_job_start_stats(jobs, "j", 1000, {}), KIV_ST_OK);
  EXPECT_EQ(bare.kiv_job_stop_stats("j", {}), KIV_ST_OK);
  EXPECT_EQ(bare.kiv_job_remove("j"), KIV_ST_OK);
  EXPECT_EQ(bare.kiv_job_remove_all(), KIV_ST_OK);
  EXPECT_EQ(bare.kiv_health_set(g, 63), KIV_ST_OK);
  kiv_health_response_t response;
  EXPECT_EQ(bare.kiv_health_check(g, &response), KIV_ST_OK);
  EXPECT_EQ(response.incidents_count, 0u) << "reads without a fetcher are not supported";
  EXPECT_EQ(bare.kiv_health_clear(g), KIV_ST_OK);
}

// Without group settings nothing can be resolved: refused, not a crash.
TEST_F(WatchTableTest, EmptyGroupSettingsAreRefused) {
  KivWatchTableImpl no_groups(nullptr, cache_, fetcher_, module_mgr_, notif_);
  EXPECT_EQ(no_groups.kiv_field_watch(1, 1, 1000000, 1.0, 1), KIV_ST_UNKNOWN_ERROR);
  EXPECT_EQ(no_groups.kiv_field_unwatch(1, 1), KIV_ST_NOT_FOUND);
  EXPECT_EQ(no_groups.kiv_job_start_stats(1, "j", 1000000, {}), KIV_ST_UNKNOWN_ERROR);
  EXPECT_EQ(no_groups.kiv_health_set(1, KIV_HEALTH_WATCH_PCIE), KIV_ST_UNKNOWN_ERROR);
  unsigned int components = 1;
  EXPECT_EQ(no_groups.kiv_health_get(1, &components), KIV_ST_UNKNOWN_ERROR);
  kiv_health_response_t response;
  EXPECT_EQ(no_groups.kiv_health_check(1, &response), KIV_ST_UNKNOWN_ERROR);
  EXPECT_EQ(no_groups.kiv_health_clear(1), KIV_ST_UNKNOWN_ERROR);
  EXPECT_EQ(no_groups.kiv_field_update_all(), KIV_ST_OK);
  EXPECT_TRUE(cache_->job_calls.empty());
}

// ---- Health windows over the real cache ------------------------------------------------------

// The table with the real cache manager behind it and a telemetry library that reads the same
// device as the metric fetcher, so the health windows judge what the update passes stored.
class RealCacheTest : public WatchTableTest {
 protected:
  void SetUp() override {
    fetcher_->clock = &clock_;
    telemetry_->device = fetcher_;
    module_mgr_->telemetry = telemetry_;
    table_ = std::make_shared<KivWatchTableImpl>(groups_, real_cache_, fetcher_, module_mgr_,
                                                 notif_, [this] { return clock_.load(); });
  }
  // Passes every step_ms for total_ms; before each, `device` sets the readings of that time
  // (ms since the start of the run).
  void run(uint64_t total_ms, uint64_t step_ms, const std::function<void(uint64_t)>& device) {
    for (uint64_t t = step_ms; t <= total_ms; t += step_ms) {
      clock_ += step_ms;
      device(t);
      ASSERT_EQ(table_->kiv_field_update_all(), KIV_ST_OK);
    }
  }
  std::vector<std::string> incidents(kiv_gpu_group_t g) {
    kiv_health_response_t response;
    EXPECT_EQ(table_->kiv_health_check(g, &response), KIV_ST_OK);
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < response.incidents_count && i < KIV_HEALTH_MAX_INCIDENTS; ++i) {
      texts.push_back(std::to_string(response.incidents[i].error.code) + " " +
                      response.incidents[i].error.msg);
    }
    return texts;
  }

  // GPU 0's memory readings: no errors and no pending pages, `retired` of at most 8 pages.
  void memory_readings(int64_t retired) {
    fetcher_->set(0, KIV_FI_ECC_UNCORRECT_TOTAL, 0);
    fetcher_->set(0, KIV_HEALTH_PENDING_PAGE_NUM, 0);
    fetcher_->set(0, KIV_HEALTH_RETIRED_PAGE_LIMIT, 8);
    fetcher_->set(0, KIV_HEALTH_RETIRED_PAGE_NUM, retired);
  }
  // The replay counter of `gpu` grows by one a second.
  std::function<void(uint64_t)> replays_per_second(uint32_t gpu) {
    return [this, gpu](uint64_t t) {
      fetcher_->set(gpu, KIV_HEALTH_PCIE_REPLAY_COUNT, static_cast<int64_t>(t / 1000));
    };
  }

  // The samples the cache holds for a key, as its statistics text lists them (0 for no key).
  size_t held(uint32_t gpu, kiv_field_t field) {
    const std::string stats = real_cache_->get_cache_stats();
    const std::string key = "<" + std::to_string(gpu) + "," + std::to_string(field) + ":";
    const size_t at = stats.find(key);
    return at == std::string::npos ? 0 : std::stoul(stats.substr(at + key.size()));
  }

  const std::vector<std::string> kSixtyReplays = {
      "1000 Detected 60 PCIe replays per minute exceeding the max limit 8."};
  const std::vector<std::string> kTwoPagesThisWeek = {
      "1004 Detected 2 retired pages more than one in the last week."};
  // Ages samples by the table's clock.
  std::shared_ptr<KivCacheManagerImpl> real_cache_ =
      std::make_shared<KivCacheManagerImpl>([this] { return clock_.load(); });
};

// Of two health watches of one GPU, the later one used to see only its baseline and the check's
// own refresh, and passed.
TEST_F(RealCacheTest, EveryHealthWatchOfAGpuSeesItsReplays) {
  const kiv_gpu_group_t lower = make_group({1});
  const kiv_gpu_group_t higher = make_group({1});
  fetcher_->set(1, KIV_HEALTH_PCIE_REPLAY_COUNT, 0);
  ASSERT_EQ(table_->kiv_health_set(lower, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_health_set(higher, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  run(120000, 1000, replays_per_second(1));
  EXPECT_EQ(incidents(lower), kSixtyReplays);
  EXPECT_EQ(incidents(higher), kSixtyReplays);
}

// The health values cache keeps 300 samples, about five minutes of a health watch: the weekly
// window used to start there.
TEST_F(RealCacheTest, WeeklyWindowReachesPastTheHealthCacheCap) {
  const kiv_gpu_group_t g = make_group({0});
  memory_readings(1);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_MEM), KIV_ST_OK);
  run(450000, 1000, [&](uint64_t t) {
    if (t == 100000) fetcher_->set(0, KIV_HEALTH_RETIRED_PAGE_NUM, 2);
    if (t == 400000) fetcher_->set(0, KIV_HEALTH_RETIRED_PAGE_NUM, 3);
  });
  EXPECT_EQ(incidents(g), kTwoPagesThisWeek);
}

// Each check stores its refresh as a health sample; ten checks a second used to fill the 300
// samples in half a minute.
TEST_F(RealCacheTest, FrequentChecksKeepTheMinuteWindow) {
  const kiv_gpu_group_t g = make_group({0});
  fetcher_->set(0, KIV_HEALTH_PCIE_REPLAY_COUNT, 0);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  const auto replays = replays_per_second(0);
  run(120000, 100, [&](uint64_t t) {
    replays(t);
    kiv_health_response_t response;
    EXPECT_EQ(table_->kiv_health_check(g, &response), KIV_ST_OK);
  });
  EXPECT_EQ(incidents(g), kSixtyReplays);
}

// The weekly window of a watch older than a week starts from the retired-page count as it was a
// week ago. Readings were kept one a day, so the window could start up to a day early and count
// growth more than a week old.
struct WeekCase {
  const char* name;
  std::map<uint64_t, int64_t> retired_from_hour;  // 1 page at set time
  uint64_t check_hour;
  std::vector<std::string> incidents;
};

class WeekWindowTest : public RealCacheTest, public ::testing::WithParamInterface<WeekCase> {};

TEST_P(WeekWindowTest, CountsTheGrowthOfTheLastWeek) {
  constexpr uint64_t kHourMs = 3600000;
  const WeekCase& c = GetParam();
  const kiv_gpu_group_t g = make_group({0});
  memory_readings(1);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_MEM), KIV_ST_OK);
  run(c.check_hour * kHourMs, kHourMs, [&](uint64_t t) {
    auto now_retired = c.retired_from_hour.find(t / kHourMs);
    if (now_retired != c.retired_from_hour.end()) {
      fetcher_->set(0, KIV_HEALTH_RETIRED_PAGE_NUM, now_retired->second);
    }
  });
  EXPECT_EQ(incidents(g), c.incidents);
}

const WeekCase kWeekCases[] = {
    // A week before hour 228 is hour 60, when 2 pages were retired.
    {"TwoPagesSinceAWeekAgo",
     {{36, 2}, {204, 3}, {220, 4}},
     228,
     {"1004 Detected 2 retired pages more than one in the last week."}},
    // The growth at hour 27 is seven and a half days old at hour 207.
    {"GrowthOlderThanAWeekPasses", {{27, 3}}, 207, {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, WeekWindowTest, ::testing::ValuesIn(kWeekCases),
                         [](const ::testing::TestParamInfo<WeekCase>& i) {
                           return i.param.name;
                         });

// An event stamped ahead of the table's clock (here in microseconds) used to be stored with its
// own stamp: at the front of its key it held off the age eviction of every later sample, and a
// job took its process start as far in the future.
TEST_F(RealCacheTest, EventStampedAheadIsStoredAtTheClock) {
  const kiv_gpu_group_t g = make_group({0});
  ASSERT_EQ(table_->kiv_job_start_stats(g, "j", 1000000, {}), KIV_ST_OK);
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_EVNT_NOTIF_PROCESS_START}), 1000000, 5.0,
                                    1000),
            KIV_ST_OK);
  auto process_start = [this](uint32_t pid, uint64_t ts) {
    kiv_field_value value = int_value(KIV_EVNT_NOTIF_PROCESS_START, 0, 0, ts);
    value.type = STRING;
    std::snprintf(value.value.str, sizeof(value.value.str), "PID: %u  task: w", pid);
    notif_->pending = {kiv_evnt_notification_t{0, value}};
    ASSERT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
  };
  const uint64_t first = clock_.load();
  process_start(1, first * 1000);
  for (uint32_t pid = 2; pid <= 61; ++pid) {
    clock_ += 1000;
    process_start(pid, clock_.load());
    ASSERT_EQ(table_->kiv_field_update_all(), KIV_ST_OK);
  }

  std::vector<uint64_t> stamps;
  uint64_t since = 0;
  kiv_field_value value;
  for (uint64_t next = 0; stamps.size() < 100 &&
                          real_cache_->kiv_field_get_value_since(
                              0, KIV_EVNT_NOTIF_PROCESS_START, since, &next, &value) == KIV_ST_OK;
       since = next) {
    stamps.push_back(value.ts);
  }
  // Age 5 s, evicted every other second; the walk sees every sample the key holds.
  EXPECT_GE(stamps.size(), 5u);
  EXPECT_LE(stamps.size(), 7u);
  EXPECT_NE(real_cache_->get_cache_stats().find(
                "<0," + std::to_string(KIV_EVNT_NOTIF_PROCESS_START) + ":" +
                std::to_string(stamps.size()) + ">"),
            std::string::npos)
      << real_cache_->get_cache_stats();
  for (uint64_t ts : stamps) EXPECT_LE(ts, clock_.load());
  ASSERT_FALSE(stamps.empty());
  EXPECT_EQ(stamps.back(), clock_.load());

  kiv_job_info_t info;
  ASSERT_EQ(real_cache_->kiv_job_get_stats("j", {}, &info), KIV_ST_OK);
  ASSERT_GE(info.num_processes, 1u);
  EXPECT_EQ(info.processes[0].pid, 1u);
  EXPECT_EQ(info.processes[0].start_time, first * 1000) << "microseconds of the capped stamp";
}

// A user watch of a health field at 100 ms used to fill the 300 samples in 30 s, so the
// one-minute window saw only its last half.
TEST_F(RealCacheTest, FastWatchOfAHealthFieldKeepsTheMinuteWindow) {
  const kiv_gpu_group_t g = make_group({0});
  fetcher_->set(0, KIV_HEALTH_PCIE_REPLAY_COUNT, 0);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_PCIE), KIV_ST_OK);
  ASSERT_EQ(
      table_->kiv_field_watch(g, make_fields({KIV_HEALTH_PCIE_REPLAY_COUNT}), 100000, 1.0, 10),
      KIV_ST_OK);
  run(120000, 100, replays_per_second(0));
  EXPECT_EQ(incidents(g), kSixtyReplays);
}

// Every good event used to go to the sample cache, while clean-up bounds only keys with a field
// entry: a job's process events (its field group holds none) and a user's watched event (dropped
// from the merge whenever the telemetry module listed its fields) kept a sample per event for
// good. Nor did a job's stop take away the listening its start added.
struct EventKeyCase {
  const char* name;
  bool job;  // a job on GPU 0; else a user watch of {VM fault, temperature}, 10 samples, 5 s
  kiv_field_t event;
  int events;
  int events_per_pass;  // each pass one second after the one before
  size_t most_held;     // the most any watch that asks for the event keeps
};

void PrintTo(const EventKeyCase& c, std::ostream* os) { *os << c.name; }

class EventKeyTest : public RealCacheTest, public ::testing::WithParamInterface<EventKeyCase> {};

TEST_P(EventKeyTest, StaysWithinTheLimitsOfTheWatchesThatAskForIt) {
  const EventKeyCase& c = GetParam();
  // As the real module answers: the fields its libraries serve, never an event field.
  telemetry_->query_status = KIV_ST_OK;
  telemetry_->served = {KIV_FI_GPU_TEMP, KIV_FI_POWER_USAGE};
  fetcher_->set(0, KIV_FI_GPU_TEMP, 40000);
  fetcher_->set(0, KIV_FI_POWER_USAGE, 100000000);
  const kiv_gpu_group_t g = make_group({0});
  const kiv_field_grp_t f = make_fields({KIV_EVNT_NOTIF_VMFAULT, KIV_FI_GPU_TEMP});
  if (c.job) {
    ASSERT_EQ(table_->kiv_job_start_stats(g, "j", 1000000, {}), KIV_ST_OK);
  } else {
    ASSERT_EQ(table_->kiv_field_watch(g, f, 1000000, 5.0, 10), KIV_ST_OK);
  }
  size_t most = 0;
  bool event_polled = false;
  for (int i = 1; i <= c.events; ++i) {
    notif_->pending = {kiv_evnt_notification_t{0, int_value(c.event, i, 0, clock_.load())}};
    ASSERT_EQ(table_->kiv_field_listen_notif(10), KIV_ST_OK);
    if (i % c.events_per_pass != 0) continue;
    const Pairs read = pass(1000);
    event_polled |= std::any_of(read.begin(), read.end(), [&](const std::pair<uint32_t, uint32_t>& p) {
      return p.second == static_cast<uint32_t>(c.event);
    });
    most = std::max(most, held(0, c.event));
  }
  EXPECT_LE(most, c.most_held);
  EXPECT_FALSE(event_polled) << "an event is not read";
  if (!c.job) {
    EXPECT_GT(most, 0u) << "the watch that asks for the event keeps it";
  }

  if (c.job) {
    ASSERT_EQ(table_->kiv_job_stop_stats("j", {}), KIV_ST_OK);
  } else {
    ASSERT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK);
  }
  EXPECT_EQ(notif_->listening(0), 0) << "the stop takes away what the start added";
  for (int i = 0; i < 10; ++i) pass(1000);
  EXPECT_EQ(held(0, c.event), 0u);
}

const EventKeyCase kEventKeyCases[] = {
    {"JobsProcessEvents", true, KIV_EVNT_NOTIF_PROCESS_START, 2000, 10, 0},
    {"UserWatchOfAnEventTheModuleDoesNotList", false, KIV_EVNT_NOTIF_VMFAULT, 500, 1, 10},
};
INSTANTIATE_TEST_SUITE_P(Cases, EventKeyTest, ::testing::ValuesIn(kEventKeyCases),
                         [](const ::testing::TestParamInfo<EventKeyCase>& i) {
                           return i.param.name;
                         });

// The clean-up that emptied an ended watch's keys also erased their field entries, so none came
// back to them: each ring kept the room of its last second for good.
TEST_F(RealCacheTest, EndedWatchGivesItsRoomBack) {
  const std::vector<kiv_field_t> fields = {KIV_FI_GPU_TEMP,  KIV_FI_POWER_USAGE, KIV_FI_GPU_CLOCK,
                                           KIV_FI_MEM_CLOCK, KIV_FI_GPU_UTIL,    KIV_FI_PCIE_TX,
                                           KIV_FI_PCIE_RX,   KIV_FI_PCIE_BANDWIDTH};
  const std::vector<uint32_t> gpus = {0, 1, 2, 3};
  for (uint32_t gpu : gpus) {
    for (kiv_field_t field : fields) {
      fetcher_->set(gpu, field, 1000 + field);
      telemetry_->text_fields.insert(field);
    }
  }
  const kiv_gpu_group_t g = make_group(gpus);
  const kiv_field_grp_t f = make_fields(fields);
  pass();  // the table's and the cache's first room
  telemetry_->forget_reads();
  const int64_t before = held_bytes();
  ASSERT_EQ(table_->kiv_field_watch(g, f, 10000, 3.0, 1000), KIV_ST_OK);
  run(5000, 10, [](uint64_t) {});
  ASSERT_GE(held(3, KIV_FI_PCIE_BANDWIDTH), 300u);
  const int64_t watched = held_bytes() - before;
  ASSERT_EQ(table_->kiv_field_unwatch(g, f), KIV_ST_OK);
  // The first clean-up past the age both empties the keys and forgets their entries.
  run(20000, 5000, [](uint64_t) {});
  EXPECT_EQ(held(3, KIV_FI_PCIE_BANDWIDTH), 0u);
  telemetry_->forget_reads();
  EXPECT_LT(held_bytes() - before, 64 * 1024)
      << "bytes held while watched: " << watched;
}

// A retired-page count that flaps (a glitching reading) kept a reading at every change: 86,401 a
// day per GPU, all copied under the watch lock at every check.
TEST_F(RealCacheTest, FlappingRetiredPageCountKeepsFewReadings) {
  const kiv_gpu_group_t g = make_group({0});
  memory_readings(1);
  ASSERT_EQ(table_->kiv_health_set(g, KIV_HEALTH_WATCH_MEM), KIV_ST_OK);
  const auto flap = [&](uint64_t t) {
    fetcher_->set(0, KIV_HEALTH_RETIRED_PAGE_NUM, 1 + static_cast<int64_t>(t / 1000 % 2));
  };
  run(3600000, 1000, flap);
  telemetry_->forget_reads();
  const int64_t after_an_hour = held_bytes();
  run(3600000, 1000, flap);
  telemetry_->forget_reads();
  EXPECT_LT(held_bytes() - after_an_hour, 16 * 1024) << "the second hour kept more";
  // The growth of the week is still there.
  fetcher_->set(0, KIV_HEALTH_RETIRED_PAGE_NUM, 3);
  run(1000, 1000, [](uint64_t) {});
  EXPECT_EQ(incidents(g), kTwoPagesThisWeek);
}

// A fetched value used to be stored with the library's own stamp, while events are capped at the
// clock: one stamped ahead (here in microseconds) held off the age eviction of its key.
TEST_F(RealCacheTest, ValueStampedAheadIsStoredAtTheClock) {
  const kiv_gpu_group_t g = make_group({0});
  fetcher_->set(0, KIV_FI_GPU_TEMP, 40000);
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_FI_GPU_TEMP}), 1000000, 5.0, 1000),
            KIV_ST_OK);
  telemetry_->reads_in_us = 1;
  run(61000, 1000, [](uint64_t) {});

  std::vector<uint64_t> stamps;
  uint64_t since = 0;
  kiv_field_value value;
  for (uint64_t next = 0;
       stamps.size() < 100 &&
       real_cache_->kiv_field_get_value_since(0, KIV_FI_GPU_TEMP, since, &next, &value) == KIV_ST_OK;
       since = next) {
    stamps.push_back(value.ts);
  }
  // Age 5 s, evicted every other second.
  EXPECT_GE(held(0, KIV_FI_GPU_TEMP), 5u);
  EXPECT_LE(held(0, KIV_FI_GPU_TEMP), 7u);
  EXPECT_EQ(stamps.size(), held(0, KIV_FI_GPU_TEMP)) << "the walk sees every sample kept";
  for (uint64_t ts : stamps) EXPECT_LE(ts, clock_.load());
}

// A telemetry library that answers more than it was asked used to leave every value of a pair no
// field entry covers in the sample cache, where no clean-up ever came to its key.
TEST_F(RealCacheTest, AFetchedValueNoEntryCoversIsNotCached) {
  const kiv_gpu_group_t g = make_group({0});
  fetcher_->set(0, KIV_FI_GPU_TEMP, 40000);
  ASSERT_EQ(table_->kiv_field_watch(g, make_fields({KIV_FI_GPU_TEMP}), 1000000, 5.0, 10),
            KIV_ST_OK);
  telemetry_->unasked = {kiv_gpu_field_value_t{0, int_value(KIV_FI_POWER_USAGE, 1, 0, kStart)},
                         kiv_gpu_field_value_t{1, int_value(KIV_FI_GPU_TEMP, 1, 0, kStart)}};
  run(60000, 1000, [](uint64_t) {});
  EXPECT_EQ(held(0, KIV_FI_POWER_USAGE), 0u);
  EXPECT_EQ(held(1, KIV_FI_GPU_TEMP), 0u);
  EXPECT_GE(held(0, KIV_FI_GPU_TEMP), 5u) << "the pair asked for is kept";
}

// ---- Threads --------------------------------------------------------------------------------

TEST_F(WatchTableTest, UpdatePassesRunBesideJobsAndHealth) {
  const kiv_gpu_group_t g = make_group({0, 1});
  const kiv_gpu_group_t h = make_group({1, 2});
  ASSERT_EQ(table_->kiv_field_watch(h, make_fields({KIV_FI_GPU_TEMP}), 100, 1.0, 2), KIV_ST_OK);
  std::atomic<int> passes{0};
  std::thread updater([&] {
    for (; passes < 300; ++passes) {
      clock_ += 7;
      table_->kiv_field_update_all();
      table_->kiv_field_listen_notif(0);
    }
  });
  for (int i = 0; i < 20 || passes < 300; ++i) {
    EXPECT_EQ(table_->kiv_job_start_stats(g, "job", 1000, {}), KIV_ST_OK);
    EXPECT_EQ(table_->kiv_health_set(h, KIV_HEALTH_WATCH_PCIE | KIV_HEALTH_WATCH_THERMAL),
              KIV_ST_OK);
    kiv_health_response_t response;
    EXPECT_EQ(table_->kiv_health_check(h, &response), KIV_ST_OK);
    EXPECT_EQ(table_->kiv_job_stop_stats("job", {}), KIV_ST_OK);
    EXPECT_EQ(table_->kiv_health_clear(h), KIV_ST_OK);
  }
  updater.join();
  EXPECT_EQ(field_group_count(), 1u);
  EXPECT_GT(telemetry_->read_count(), 0u);
}

}  // namespace
