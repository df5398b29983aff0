#include "kiv_lib/KivPerfTimer.h"

#include <x86intrin.h>

#include <cstdio>
#include <ctime>
#include <iostream>

namespace jov {
namespace kiv {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint64_t kRateTicks = 1000000000ULL;

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t read_tsc() {
  unsigned int aux;
  return __rdtscp(&aux);
}

uint64_t coarse_timestamp_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// A busy wait of kRateTicks counter ticks, timed on the raw monotonic clock.
uint64_t measure_tsc_rate() {
  const uint64_t t0 = coarse_timestamp_us();
  const uint64_t c0 = read_tsc();
  uint64_t ticks = 0;
  do {
    ticks = read_tsc() - c0;
  } while (ticks < kRateTicks);
  const uint64_t t1 = coarse_timestamp_us();
  return KivPerfTimer::TscRateIn100MHz(ticks, (t1 - t0) * 1000);
}

// The counter's rate does not change while the process runs: the first set measures it and
// every later one takes that measurement (a check object builds a set, and a run on many GPUs
// would otherwise spend about half a second per check in the busy wait).
uint64_t process_tsc_rate() {
  static const uint64_t rate = measure_tsc_rate();
  return rate;
}

}  // namespace

KivPerfTimer::KivPerfTimer() : freq_in_100mhz(static_cast<double>(process_tsc_rate())) {}

KivPerfTimer::~KivPerfTimer() {
  while (!_timers.empty()) {
    delete _timers.back();
    _timers.pop_back();
  }
}

bool KivPerfTimer::valid(int handle) const {
  return handle >= 0 && static_cast<size_t>(handle) < _timers.size();
}

int KivPerfTimer::CreateTimer() {
  Timer* timer = new Timer{std::string(), kNsPerSecond, 0, 0};
  _timers.push_back(timer);
  return static_cast<int>(_timers.size() - 1);
}

int KivPerfTimer::StartTimer(int handle) {
  if (!valid(handle)) {
    Error("Cannot start timer. Invalid handle.");
    return 1;
  }
  _timers[handle]->_start = monotonic_ns();
  return 0;
}

int KivPerfTimer::StopTimer(int handle) {
  if (!valid(handle)) {
    Error("Cannot stop timer. Invalid handle.");
    return 1;
  }
  Timer* timer = _timers[handle];
  // An idle timer has no interval to add (now minus 0 would add the clock's absolute time).
  if (timer->_start != 0) {
    timer->_clocks += monotonic_ns() - timer->_start;
    timer->_start = 0;
  }
  return 0;
}

double KivPerfTimer::ReadTimer(int handle) {
  if (!valid(handle)) {
    Error("Cannot read timer. Invalid handle.");
    return 1.0;
  }
  const Timer* timer = _timers[handle];
  return static_cast<double>(timer->_clocks) / static_cast<double>(timer->_freq);
}

int KivPerfTimer::ResetTimer(int handle) {
  // A bad handle is the caller's mistake, not a reason to end the whole service.
  if (!valid(handle)) {
    Error("Invalid index value\n");
    return 1;
  }
  _timers[handle]->_clocks = 0;
  _timers[handle]->_start = 0;
  return 0;
}

void KivPerfTimer::Error(const std::string& msg) {
  std::cout << msg << std::endl;
}

uint64_t KivPerfTimer::CoarseTimestampUs() { return coarse_timestamp_us(); }

uint64_t KivPerfTimer::TscRateIn100MHz(uint64_t ticks, uint64_t elapsed_ns) {
  if (elapsed_ns == 0) return 0;
  return (10 * ticks + elapsed_ns / 2) / elapsed_ns;
}

uint64_t KivPerfTimer::MeasureTSCFreqHz() { return measure_tsc_rate(); }

}  // namespace kiv
}  // namespace jov
