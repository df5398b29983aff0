// A set of interval timers with nanosecond resolution, plus the time-stamp counter's rate and a
// coarse microsecond time stamp. No lock: a set belongs to one object and is used by one thread
// at a time; the process-wide counter rate is measured once under the language's guarded
// initialisation, so sets may be built on any thread. Handles are positions in the set; they
// are never reused.
#ifndef KIV_LIB_KIVPERFTIMER_H_
#define KIV_LIB_KIVPERFTIMER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace jov {
namespace kiv {

class KivPerfTimer {
 public:
  // Takes the time-stamp counter's rate of the process: the first set built measures it (a busy
  // wait of 10^9 counter ticks), later sets reuse that measurement.
  KivPerfTimer();
  ~KivPerfTimer();
  KivPerfTimer(const KivPerfTimer&) = delete;
  KivPerfTimer& operator=(const KivPerfTimer&) = delete;

  // Returns the new timer's handle.
  int CreateTimer();
  // 0 done, 1 invalid handle (a line on standard output, no timer touched).
  int StartTimer(int handle);
  // Adds the running interval; stopping an idle timer adds nothing. 0 done, 1 invalid handle.
  int StopTimer(int handle);
  // Accumulated seconds; 1.0 and a line on standard output for an invalid handle.
  double ReadTimer(int handle);
  // Clears the accumulated time and stops the timer. 0 done, 1 invalid handle.
  int ResetTimer(int handle);

  void Error(const std::string& msg);

  // CLOCK_MONOTONIC_RAW in microseconds.
  uint64_t CoarseTimestampUs();
  // Measures the counter rate now (the busy wait, every call), in units of 100 MHz (not hertz),
  // rounded to the nearest unit.
  uint64_t MeasureTSCFreqHz();
  // ticks counted over elapsed_ns, in units of 100 MHz rounded to the nearest unit; 0 when no
  // time elapsed, since no rate can be told then.
  static uint64_t TscRateIn100MHz(uint64_t ticks, uint64_t elapsed_ns);

 private:
  struct Timer {
    std::string name;
    uint64_t _freq;
    uint64_t _clocks;
    uint64_t _start;  // 0 while idle
  };

  bool valid(int handle) const;

  std::vector<Timer*> _timers;
  double freq_in_100mhz;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVPERFTIMER_H_
