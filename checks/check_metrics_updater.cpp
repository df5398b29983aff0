// Checks of the metrics updater: start, stop, restart and destruction judged by what a fake watch
// table saw, with real threads and real time; a loop that meets an exception, how often failing
// calls and a stop() kept waiting are logged, a thread that cannot be created and start()/stop()
// from several threads at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kiv/kiv.h"
#include "kiv_lib/KivWatchTable.h"
#include "kiv_lib/impl/KivMetricsUpdaterImpl.h"

#include "finish_within.h"
#include "log_capture.h"

using jov::kiv::KivMetricsUpdaterImpl;
using jov::kiv::KivWatchTable;

namespace {

// When above 0, the thread creation that brings it down to 0 fails as if the system had no room
// for another thread.
std::atomic<int> g_thread_creations_until_failure{0};
// Runs, on the creating thread, just before the creation fails; set by the thread that arms it.
std::function<void()> g_before_failure;

}  // namespace

// Replaces the runtime's thread creation for the whole program, so that a case can make one
// chosen creation fail; every other creation goes to the next definition in line.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start_routine)(void*), void* arg) noexcept {
  using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const create_fn next_create =
      reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = g_thread_creations_until_failure.load();
  while (left > 0 && !g_thread_creations_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) {
    if (g_before_failure) g_before_failure();
    return EAGAIN;
  }
  if (next_create == nullptr) return ENOSYS;
  return next_create(thread, attr, start_routine, arg);
}

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kUpdateIntervalUs = 1000;
constexpr auto kWaitLimit = 30s;

// Counts what the updater asks of the watch table. Update passes, and listens when asked, can be
// held in progress until release(); a chosen number of the first passes or listens throw.
class TestWatchTable : public KivWatchTable {
 public:
  kiv_status_t kiv_field_update_all() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++updates_;
    if (updates_to_throw_ > 0) {
      --updates_to_throw_;
      cv_.notify_all();
      throw std::runtime_error("the pass was refused");
    }
    ++updates_in_progress_;
    most_concurrent_updates_ = std::max(most_concurrent_updates_, updates_in_progress_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    --updates_in_progress_;
    return KIV_ST_OK;
  }

  kiv_status_t kiv_field_listen_notif(uint32_t timeout_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++listens_;
    longest_listen_ms_ = std::max(longest_listen_ms_, timeout_ms);
    cv_.notify_all();
    if (listens_to_throw_ > 0) {
      --listens_to_throw_;
      throw 7;  // not a standard exception
    }
    in_listen_ = true;
    cv_.wait(lock, [this] { return !listens_held_; });
    in_listen_ = false;
    return KIV_ST_OK;
  }

  kiv_status_t kiv_job_start_stats(kiv_gpu_group_t, const char*, uint64_t,
                                   const kiv_gpu_gauges_t&) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_job_stop_stats(const char*, const kiv_gpu_gauges_t&) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_job_remove(const char*) override { return KIV_ST_NOT_SUPPORTED; }
  kiv_status_t kiv_job_remove_all() override { return KIV_ST_NOT_SUPPORTED; }
  kiv_status_t kiv_field_watch(kiv_gpu_group_t, kiv_field_grp_t, uint64_t, double,
                               uint32_t) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_field_unwatch(kiv_gpu_group_t, kiv_field_grp_t) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_health_set(kiv_gpu_group_t, unsigned int) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_health_get(kiv_gpu_group_t, unsigned int*) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_health_check(kiv_gpu_group_t, kiv_health_response_t*) override {
    return KIV_ST_NOT_SUPPORTED;
  }
  kiv_status_t kiv_health_clear(kiv_gpu_group_t) override { return KIV_ST_NOT_SUPPORTED; }

  // Update passes that begin from now on stay in progress until release().
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  // Listens that begin from now on stay in progress until release().
  void hold_listens() {
    std::lock_guard<std::mutex> lock(mutex_);
    listens_held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
      listens_held_ = false;
    }
    cv_.notify_all();
  }
  void throw_in_first(int updates, int listens) {
    std::lock_guard<std::mutex> lock(mutex_);
    updates_to_throw_ = updates;
    listens_to_throw_ = listens;
  }

  // Whether, within 30 s, more than `count` passes began or a held pass is in progress.
  bool wait_for_update(int count) {
    return wait([this, count] { return updates_ > count || (held_ && updates_in_progress_ > 0); });
  }
  // Whether, within 30 s, more than `count` listens began.
  bool wait_for_listen(int count = 0) {
    return wait([this, count] { return listens_ > count; });
  }

  int updates() { return read(updates_); }
  bool in_update() { return read(updates_in_progress_) > 0; }
  int most_concurrent_updates() { return read(most_concurrent_updates_); }
  int listens() { return read(listens_); }
  bool in_listen() { return read(in_listen_); }
  uint32_t longest_listen_ms() { return read(longest_listen_ms_); }

 private:
  template <typename Condition>
  bool wait(Condition condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWaitLimit, condition);
  }
  template <typename T>
  T read(const T& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    return member;
  }

  std::mutex mutex_;  // guards every member below
  std::condition_variable cv_;
  int updates_ = 0;
  int updates_in_progress_ = 0;
  int most_concurrent_updates_ = 0;
  bool held_ = false;
  int updates_to_throw_ = 0;
  int listens_ = 0;
  bool in_listen_ = false;
  bool listens_held_ = false;
  int listens_to_throw_ = 0;
  uint32_t longest_listen_ms_ = 0;
};

// Releases the fake's holds when the case ends by any path, so that a failed expectation cannot
// leave a pass held while the updater's destructor waits for it. Declare it after the updater so
// that it runs first.
class ReleaseAtExit {
 public:
  explicit ReleaseAtExit(TestWatchTable& table) : table_(table) {}
  ~ReleaseAtExit() { table_.release(); }
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;

 private:
  TestWatchTable& table_;
};

// The level-0 lines of `out` whose text contains `text` (log_capture.h only says whether there
// is one).
std::vector<std::string> level0_lines(const std::string& out, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (logged_at_level0(line, text)) found.push_back(line);
  }
  return found;
}

// The count in a line that sums up further failures, or -1 if it holds none.
long long failures_summed_up(const std::string& line) {
  static const std::regex count(" failed ([0-9]+) more times since the last line");
  std::smatch match;
  return std::regex_search(line, match, count) ? std::stoll(match[1]) : -1;
}

TEST(MetricsUpdater, StopWaitsForTheUpdateInProgress) {
  auto table = std::make_shared<TestWatchTable>();
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
  const ReleaseAtExit release_at_exit(*table);
  table->hold();
  updater.start();
  ASSERT_TRUE(table->wait_for_update(0)) << "no update started";

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    updater.stop();
    stopped = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(stopped) << "stop() returned while an update was still running";
  table->release();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(table->in_update());
}

TEST(MetricsUpdater, StartsAgainAfterStop) {
  auto table = std::make_shared<TestWatchTable>();
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
  updater.start();
  ASSERT_TRUE(table->wait_for_update(0));
  updater.stop();
  const int after_stop = table->updates();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(table->updates(), after_stop) << "an update ran after stop() returned";

  finish_within_30s([&] { updater.start(); }, "start() after stop() did not return within 30 s");
  EXPECT_TRUE(table->wait_for_update(after_stop)) << "no update after the second start()";
  updater.stop();
}

TEST(MetricsUpdater, DestructorStopsTheLoops) {
  auto table = std::make_shared<TestWatchTable>();
  {
    KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
    updater.start();
    ASSERT_TRUE(table->wait_for_update(0));
  }
  const int after = table->updates();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(table->updates(), after) << "an update ran after the updater was destroyed";
}

TEST(MetricsUpdater, NotificationListensAreShort) {
  auto table = std::make_shared<TestWatchTable>();
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
  updater.start();
  ASSERT_TRUE(table->wait_for_listen()) << "no notification listen started";
  updater.stop();
  EXPECT_LE(table->longest_listen_ms(), 1000u) << "a listen longer than 1 s delays stop()";
}

TEST(MetricsUpdater, ASecondStartKeepsOnePairOfLoops) {
  auto table = std::make_shared<TestWatchTable>();
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
  const ReleaseAtExit release_at_exit(*table);
  table->hold();
  updater.start();
  updater.start();
  ASSERT_TRUE(table->wait_for_update(0)) << "no update started";
  ASSERT_TRUE(table->wait_for_listen()) << "no notification listen started";
  // A second pair of loops would make its first calls at once: one more held pass, one more
  // listen (the first pair's next listen is a second away).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(table->most_concurrent_updates(), 1);
  EXPECT_EQ(table->updates(), 1);
  EXPECT_EQ(table->listens(), 1);
  table->release();
  updater.stop();
}

TEST(MetricsUpdater, StopReturnsAtOnceWhenNothingRuns) {
  auto table = std::make_shared<TestWatchTable>();
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
  const auto begin = std::chrono::steady_clock::now();
  updater.stop();
  updater.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 100ms);
  EXPECT_EQ(table->updates(), 0);
  EXPECT_EQ(table->listens(), 0);

  updater.start();
  ASSERT_TRUE(table->wait_for_update(0));
  updater.stop();
  const auto again = std::chrono::steady_clock::now();
  updater.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

TEST(MetricsUpdater, StopEndsThePausesEarly) {
  auto table = std::make_shared<TestWatchTable>();
  constexpr uint32_t kTenSecondsUs = 10 * 1000 * 1000;
  KivMetricsUpdaterImpl updater(table, kTenSecondsUs);
  updater.start();
  ASSERT_TRUE(table->wait_for_update(0));
  ASSERT_TRUE(table->wait_for_listen());
  // Both loops are in their pauses now (10 s and 1 s).
  const auto begin = std::chrono::steady_clock::now();
  updater.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms) << "stop() waited out a pause";
  EXPECT_EQ(table->updates(), 1);
}

TEST(MetricsUpdater, ALoopGoesOnAfterAnException) {
  auto table = std::make_shared<TestWatchTable>();
  table->throw_in_first(1, 1);
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
  ::testing::internal::CaptureStdout();
  updater.start();
  const bool updated_again = table->wait_for_update(1);
  const bool listened_again = table->wait_for_listen(1);
  updater.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(updated_again) << "no update pass after one that threw";
  EXPECT_TRUE(listened_again) << "no listen after one that threw";
  EXPECT_TRUE(logged_at_level0(out, "update pass failed: the pass was refused")) << out;
  EXPECT_TRUE(logged_at_level0(out, "notification listen failed")) << out;
}

constexpr int kEveryPass = 1 << 30;
const char* const kFirstUpdateFailure = "update pass failed: the pass was refused";
const char* const kAnyUpdateFailure = "update pass failed";

TEST(MetricsUpdater, APassThatKeepsFailingIsLoggedOnce) {
  auto table = std::make_shared<TestWatchTable>();
  table->throw_in_first(kEveryPass, 0);
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
  ::testing::internal::CaptureStdout();
  updater.start();
  const bool failed_often = table->wait_for_update(200);
  updater.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(failed_often) << "fewer than 200 passes within 30 s";
  // Within the first minute only the first failure is written.
  EXPECT_EQ(level0_lines(out, kAnyUpdateFailure).size(), 1u) << out;
  EXPECT_TRUE(logged_at_level0(out, kFirstUpdateFailure)) << out;
}

TEST(MetricsUpdater, FurtherFailuresAreSummedUpOncePerPeriod) {
  auto table = std::make_shared<TestWatchTable>();
  table->throw_in_first(kEveryPass, 0);
  constexpr auto kPeriod = 100ms;
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs, {kPeriod, 10s});
  ::testing::internal::CaptureStdout();
  const auto begin = std::chrono::steady_clock::now();
  updater.start();
  std::this_thread::sleep_for(4 * kPeriod + kPeriod / 2);
  updater.stop();
  const auto ran = std::chrono::steady_clock::now() - begin;
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(level0_lines(out, kFirstUpdateFailure).size(), 1u) << out;
  const std::vector<std::string> sums = level0_lines(out, " more times since the last line");
  ASSERT_GE(sums.size(), 1u) << out;
  EXPECT_LE(sums.size(), static_cast<size_t>(ran / kPeriod)) << out;
  long long summed_up = 0;
  for (const std::string& line : sums) {
    SCOPED_TRACE(line);
    const long long n = failures_summed_up(line);
    EXPECT_GT(n, 0);
    EXPECT_NE(line.find("update pass failed "), std::string::npos);
    EXPECT_NE(line.find("last: the pass was refused"), std::string::npos);
    summed_up += n;
  }
  // The first failure has its own line; those of the last, unfinished period are not yet summed.
  EXPECT_LE(1 + summed_up, table->updates());
}

TEST(MetricsUpdater, AFailureAfterAQuietPeriodIsLoggedAtOnce) {
  auto table = std::make_shared<TestWatchTable>();
  table->throw_in_first(5, 0);
  constexpr auto kPeriod = 100ms;
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs, {kPeriod, 10s});
  ::testing::internal::CaptureStdout();
  updater.start();
  const bool recovered = table->wait_for_update(5);
  // One period to sum up the four further failures, one without a failure, and a wide margin.
  std::this_thread::sleep_for(6 * kPeriod);
  const int before = table->updates();
  table->throw_in_first(3, 0);
  const bool failed_again = table->wait_for_update(before + 3);
  updater.stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(recovered && failed_again) << out;

  EXPECT_EQ(level0_lines(out, kFirstUpdateFailure).size(), 2u) << out;
  const std::vector<std::string> sums = level0_lines(out, " more times since the last line");
  ASSERT_GE(sums.size(), 1u) << out;
  EXPECT_EQ(failures_summed_up(sums[0]), 4) << out;
}

struct StopWaitingRow {
  const char* name;
  bool hold_update;  // else a listen is held
  const char* call;
};

TEST(MetricsUpdater, StopSaysWhileItWaitsForACall) {
  const StopWaitingRow rows[] = {
      {"an update pass that does not return", true, "update pass"},
      {"a listen that does not return", false, "notification listen"},
  };
  for (const StopWaitingRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto table = std::make_shared<TestWatchTable>();
    constexpr auto kPeriod = 100ms;
    KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs, {1min, kPeriod});
    const ReleaseAtExit release_at_exit(*table);
    if (row.hold_update) {
      table->hold();
    } else {
      table->hold_listens();
    }
    updater.start();
    ASSERT_TRUE(row.hold_update ? table->wait_for_update(0) : table->wait_for_listen());

    ::testing::internal::CaptureStdout();
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      updater.stop();
      stopped = true;
    });
    std::this_thread::sleep_for(4 * kPeriod + kPeriod / 2);
    const bool stopped_early = stopped;
    table->release();
    stopper.join();
    const auto waited = std::chrono::steady_clock::now() - begin;
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(stopped_early) << "stop() returned while a call was still running";
    const std::vector<std::string> lines =
        level0_lines(out, std::string("stop() is still waiting for the running ") + row.call);
    EXPECT_GE(lines.size(), 2u) << out;
    EXPECT_LE(lines.size(), static_cast<size_t>(waited / kPeriod)) << out;
  }
}

struct LaunchFailureRow {
  const char* name;
  int failing_creation;  // 1: the notification loop's thread, 2: the update loop's
};

TEST(MetricsUpdater, AFailedThreadLaunchLeavesTheUpdaterStopped) {
  const LaunchFailureRow rows[] = {
      {"the first loop cannot start", 1},
      {"the second loop cannot start", 2},
  };
  for (const LaunchFailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto table = std::make_shared<TestWatchTable>();
    KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
    const ReleaseAtExit release_at_exit(*table);
    // A notification loop that did start stays inside its first listen until released.
    table->hold_listens();
    std::atomic<bool> returned{false};
    bool threw = false;
    std::thread starter([&] {
      // The loop launched first is surely inside its listen when the next launch fails.
      if (row.failing_creation > 1) g_before_failure = [&table] { table->wait_for_listen(); };
      g_thread_creations_until_failure = row.failing_creation;
      try {
        updater.start();
      } catch (const std::system_error&) {
        threw = true;
      }
      g_before_failure = nullptr;
      returned = true;
    });
    if (row.failing_creation > 1) {
      EXPECT_TRUE(table->wait_for_listen()) << "the notification loop did not start";
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(returned) << "start() returned while the loop it launched still ran";
    }
    table->release();
    starter.join();
    EXPECT_TRUE(threw) << "start() did not pass the failure on";
    EXPECT_FALSE(table->in_listen());
    EXPECT_EQ(table->updates(), 0);
    const int listens = table->listens();

    // Stopped, not half started: the next start() runs both loops.
    updater.start();
    ASSERT_TRUE(table->wait_for_update(0)) << "no update after a start() that failed";
    EXPECT_TRUE(table->wait_for_listen(listens)) << "no listen after a start() that failed";
    updater.stop();
  }
}

TEST(MetricsUpdater, StartAndStopFromSeveralThreads) {
  auto table = std::make_shared<TestWatchTable>();
  KivMetricsUpdaterImpl updater(table, kUpdateIntervalUs);
  finish_within_30s(
      [&] {
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
          callers.emplace_back([&updater, t] {
            for (int i = 0; i < 25; ++i) {
              if ((i + t) % 2 == 0) {
                updater.start();
              } else {
                updater.stop();
              }
            }
          });
        }
        for (std::thread& caller : callers) caller.join();
        updater.stop();
      },
      "start() and stop() from several threads did not return within 30 s");
  EXPECT_LE(table->most_concurrent_updates(), 1) << "two update loops ran at once";
  const int after_stop = table->updates();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(table->updates(), after_stop) << "an update ran after stop() returned";

  updater.start();
  EXPECT_TRUE(table->wait_for_update(after_stop)) << "no update after the last start()";
  updater.stop();
}

}  // namespace
