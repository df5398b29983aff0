#include "kiv_lib/impl/KivMetricsUpdaterImpl.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "kiv_lib/KivLogger.h"

namespace jov {
namespace kiv {

namespace {

// How long one listen may wait for device events, and the notification loop's pause.
const uint32_t kKivFieldListenNotifTime_mS = 1000;

// A loop's failures in the log. A watch table that fails every pass would otherwise fill the log
// at the update rate, so the first failure is written at once and the ones after it are counted
// and summed up in at most one line per period. A period without a failure ends the run of
// failures: the next one is news again and is written at once. Used by one loop's thread only.
class FailureLog {
 public:
  FailureLog(const char* call, std::chrono::steady_clock::duration period)
      : call_(call), period_(period) {}

  // After every call of the loop; `why` is empty when the call went well.
  void after_call(bool failed, const std::string& why) {
    if (!in_run_ && !failed) return;
    const auto now = std::chrono::steady_clock::now();
    if (!in_run_) {
      KIV_LOG(0, "KivMetricsUpdaterImpl: " << call_ << " failed" << why);
      in_run_ = true;
      since_ = now;
      return;
    }
    if (failed) {
      ++unwritten_;
      last_why_ = why;
    }
    if (now - since_ < period_) return;
    if (unwritten_ == 0) {
      in_run_ = false;
      return;
    }
    KIV_LOG(0, "KivMetricsUpdaterImpl: " << call_ << " failed " << unwritten_
                                         << " more times since the last line, last" << last_why_);
    unwritten_ = 0;
    since_ = now;
  }

 private:
  const char* const call_;
  const std::chrono::steady_clock::duration period_;
  bool in_run_ = false;  // a failure was written and the period since the last line runs
  std::chrono::steady_clock::time_point since_;
  uint64_t unwritten_ = 0;
  std::string last_why_;
};

// Runs one watch-table call. An exception must not end the loop for good: a loop that died
// silently would leave the updater looking started while nothing is updated any more.
template <typename Call>
void run_call(FailureLog& failures, Call call) {
  try {
    call();
    failures.after_call(false, std::string());
  } catch (const std::exception& e) {
    failures.after_call(true, std::string(": ") + e.what());
  } catch (...) {
    failures.after_call(true, " with an unknown exception");
  }
}

}  // namespace

KivMetricsUpdaterImpl::KivMetricsUpdaterImpl(const KivWatchTablePtr& watch_table,
                                             const uint32_t check_frequency,
                                             const KivMetricsUpdaterLogPeriods& log_periods)
    : watch_table_(watch_table),
      started_(false),
      _check_frequency(check_frequency),
      log_periods_(log_periods) {}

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
  wait_for_loop(updater_, "update pass");
  wait_for_loop(notif_updater_, "notification listen");
}

void KivMetricsUpdaterImpl::wait_for_loop(std::future<void>& loop, const char* call) {
  if (!loop.valid()) return;
  // The loop is never given up on: its thread uses this updater and the watch table, so stop()
  // cannot return before it ends. Saying so is all that can be done for a call that hangs.
  while (loop.wait_for(log_periods_.stop_waiting) != std::future_status::ready) {
    KIV_LOG(0, "KivMetricsUpdaterImpl: stop() is still waiting for the running "
                   << call << " to return");
  }
}

template <typename Duration>
void KivMetricsUpdaterImpl::pause(Duration period) {
  const auto deadline = std::chrono::steady_clock::now() + period;
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return !started_; });
}

void KivMetricsUpdaterImpl::notification_loop() {
  FailureLog failures("notification listen", log_periods_.failure_summary);
  while (started_) {
    run_call(failures,
             [this] { watch_table_->kiv_field_listen_notif(kKivFieldListenNotifTime_mS); });
    pause(std::chrono::milliseconds(kKivFieldListenNotifTime_mS));
  }
}

void KivMetricsUpdaterImpl::update_loop() {
  FailureLog failures("update pass", log_periods_.failure_summary);
  while (started_) {
    run_call(failures, [this] { watch_table_->kiv_field_update_all(); });
    pause(std::chrono::microseconds(_check_frequency));
  }
}

}  // namespace kiv
}  // namespace jov
