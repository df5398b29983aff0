#include "kiv_lib/impl/KivMetricsUpdaterImpl.h"

#include <chrono>
#include <exception>

#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

// How long one listen may wait for device events, and the notification loop's pause.
const uint32_t kKivFieldListenNotifTime_mS = 1000;

// Runs one watch-table call. An exception must not end the loop for good: a loop that died
// silently would leave the updater looking started while nothing is updated any more.
template <typename Call>
void run_pass(const char* what, Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    KIV_LOG(0, "KivMetricsUpdaterImpl: " << what << " failed: " << e.what());
  } catch (...) {
    KIV_LOG(0, "KivMetricsUpdaterImpl: " << what << " failed with an unknown exception");
  }
}

}  // namespace

KivMetricsUpdaterImpl::KivMetricsUpdaterImpl(const KivWatchTablePtr& watch_table,
                                             const uint32_t check_frequency)
    : watch_table_(watch_table), started_(false), _check_frequency(check_frequency) {}

KivMetricsUpdaterImpl::~KivMetricsUpdaterImpl() { stop(); }

void KivMetricsUpdaterImpl::start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  try {
    // Replacing a future of an earlier run waits for its (already finished) thread to end.
    notif_updater_ = std::async(std::launch::async, &KivMetricsUpdaterImpl::notification_loop, this);
    updater_ = std::async(std::launch::async, &KivMetricsUpdaterImpl::update_loop, this);
  } catch (...) {
    // Half started: end the loop that did start, so that the updater is plainly stopped and a
    // later start() tries again.
    stop_loops();
    throw;
  }
}

void KivMetricsUpdaterImpl::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  stop_loops();
}

void KivMetricsUpdaterImpl::stop_loops() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
  }
  cv_.notify_all();
  // Without mutex_: the loops' pauses need it to see the cleared flag.
  if (updater_.valid()) updater_.wait();
  if (notif_updater_.valid()) notif_updater_.wait();
}

template <typename Duration>
void KivMetricsUpdaterImpl::pause(Duration period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return !started_; });
}

void KivMetricsUpdaterImpl::notification_loop() {
  while (started_) {
    run_pass("notification listen",
             [this] { watch_table_->kiv_field_listen_notif(kKivFieldListenNotifTime_mS); });
    pause(std::chrono::milliseconds(kKivFieldListenNotifTime_mS));
  }
}

void KivMetricsUpdaterImpl::update_loop() {
  while (started_) {
    run_pass("update pass", [this] { watch_table_->kiv_field_update_all(); });
    pause(std::chrono::microseconds(_check_frequency));
  }
}

}  // namespace kiv
}  // namespace jov
