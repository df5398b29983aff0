// The metrics updater's implementation. lifecycle_mutex_ serialises start() and stop() (and so
// the futures); mutex_ guards the writes of started_ and is the lock the pauses wait on. Lock
// order: lifecycle_mutex_ before mutex_; the loops take only mutex_, and no lock of the updater is
// held across a watch-table call. start(), stop() and the destructor are thread-safe.
#ifndef KIV_LIB_IMPL_KIVMETRICSUPDATERIMPL_H_
#define KIV_LIB_IMPL_KIVMETRICSUPDATERIMPL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

#include "kiv_lib/KivMetricsUpdater.h"
#include "kiv_lib/KivWatchTable.h"

namespace jov {
namespace kiv {

class KivMetricsUpdaterImpl final : public KivMetricsUpdater {
 public:
  // check_frequency: the update loop's pause in microseconds. Starts nothing.
  KivMetricsUpdaterImpl(const KivWatchTablePtr& watch_table, const uint32_t check_frequency);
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
  std::mutex lifecycle_mutex_;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_IMPL_KIVMETRICSUPDATERIMPL_H_
