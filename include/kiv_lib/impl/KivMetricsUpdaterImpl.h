// The metrics updater's implementation. lifecycle_mutex_ serialises start() and stop() (and so
// the futures); mutex_ guards the writes of started_ and is the lock the pauses wait on. Lock
// order: lifecycle_mutex_ before mutex_; the loops take only mutex_, and no lock of the updater is
// held across a watch-table call. What a loop keeps about its failures belongs to that loop's
// thread alone. start(), stop() and the destructor are thread-safe.
#ifndef KIV_LIB_IMPL_KIVMETRICSUPDATERIMPL_H_
#define KIV_LIB_IMPL_KIVMETRICSUPDATERIMPL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

#include "kiv_lib/KivMetricsUpdater.h"
#include "kiv_lib/KivWatchTable.h"

namespace jov {
namespace kiv {

// How often the updater may speak about trouble at level 0.
struct KivMetricsUpdaterLogPeriods {
  // After a loop's first failure, its further failures are summed up in at most one line per
  // period.
  std::chrono::milliseconds failure_summary = std::chrono::minutes(1);
  // While stop() waits for a pass or listen that does not return, it says so once per period.
  std::chrono::milliseconds stop_waiting = std::chrono::seconds(10);
};

class KivMetricsUpdaterImpl final : public KivMetricsUpdater {
 public:
  // check_frequency: the update loop's pause in microseconds. Starts nothing.
  KivMetricsUpdaterImpl(const KivWatchTablePtr& watch_table, const uint32_t check_frequency,
                        const KivMetricsUpdaterLogPeriods& log_periods = {});
  // Stops a running updater first.
  ~KivMetricsUpdaterImpl();

  KivMetricsUpdaterImpl(const KivMetricsUpdaterImpl&) = delete;
  KivMetricsUpdaterImpl& operator=(const KivMetricsUpdaterImpl&) = delete;

  void start() override;
  void stop() override;

 private:
  void notification_loop();
  void update_loop();
  // Clears the flag, wakes the pauses and waits for the loops; lifecycle_mutex_ held.
  void stop_loops();
  // Waits for a launched loop to end, saying at level 0 every log_periods_.stop_waiting that it
  // still waits for the loop's running `call`.
  void wait_for_loop(std::future<void>& loop, const char* call);
  // Waits for period or until the updater is stopped, whichever comes first.
  template <typename Duration>
  void pause(Duration period);

  KivWatchTablePtr watch_table_;
  std::atomic<bool> started_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::future<void> updater_;
  std::future<void> notif_updater_;
  const uint32_t _check_frequency;
  const KivMetricsUpdaterLogPeriods log_periods_;
  std::mutex lifecycle_mutex_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVMETRICSUPDATERIMPL_H_
